// quorvst._quorvst: the render library's C interface for Python, one handle per chain.
// Thin on purpose: statuses come back as numbers and quorvst/__init__.py turns them into
// exceptions. Every call that waits on a plug-in's process releases the interpreter lock.
#include "render/render.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

/// A (channels, frames) float32 array seen through its strides in bytes.
struct Planar {
    // Borrowed memory: the struct only points into the buffer, so the py::buffer_info it was made
    // from has to outlive it.
    char* base = nullptr;
    // Kept signed and in bytes, because a sliced, reversed or transposed numpy array can have gaps
    // or negative steps between its items.
    py::ssize_t channelStride = 0, frameStride = 0;
    int channels = 0;
    long long frames = 0; ///< frames the array holds
    long long at = 0;     ///< frames read or written so far
};

// Accepts a buffer only as it stands, with no conversion: a float64 or one-dimensional array is
// refused with ValueError.
Planar _planar(const py::buffer_info& info) {
    // The dimension test must come before the reads of shape[1] and strides[1] below, which exist
    // only for two or more dimensions.
    if (info.format != py::format_descriptor<float>::format() || info.ndim != 2)
        throw py::value_error("audio must be float32 shaped (channels, frames)");
    Planar planar;
    planar.base = (char*)info.ptr;
    planar.channels = (int)info.shape[0];
    planar.frames = info.shape[1];
    planar.channelStride = info.strides[0];
    planar.frameStride = info.strides[1];
    return planar;
}

// The one copy on the way in: planar (any strides) into the library's interleaved block.
long _read(void* data, float* samples, long frames) {
    // data is the reader that run() passes along with this callback.
    Planar* p = (Planar*)data;
    // The last block is cut to what is left. An array of 1000 frames read in blocks of 256 gives
    // 256, 256, 256 and 232, and then 0 on each further call.
    long n = (long)std::min<long long>(frames, p->frames - p->at);
    const int channels = p->channels;
    for (int c = 0; c < channels; ++c) {
        // Byte offset of this channel's next frame. In a contiguous 2 x 1000 array channelStride
        // is 4000 and frameStride 4, so channel 1 at frame 256 starts at 4000 + 1024 = 5024.
        const char* from = p->base + c * p->channelStride + p->at * p->frameStride;
        float* to = samples + c;
        // Frames that lie side by side can be read as a plain float array. Any other stride takes
        // the memcpy branch, which works in bytes and so asks nothing of the alignment of the
        // source.
        if (p->frameStride == (py::ssize_t)sizeof(float)) {
            const float* f = (const float*)from;
            // Channel c fills every channels-th slot from slot c on: with two channels, frame 3 of
            // channel 1 lands in samples[1 + 3 * 2] = samples[7].
            for (long i = 0; i < n; ++i)
                to[(size_t)i * channels] = f[i];
        } else {
            for (long i = 0; i < n; ++i)
                memcpy(&to[(size_t)i * channels], from + i * p->frameStride, sizeof(float));
        }
    }
    // Advanced only after the channel loop, because each channel computes its source from the same
    // starting frame.
    p->at += n;
    return n;
}

// The one copy on the way out: the library's interleaved frames into the planar result.
int _write(void* data, const float* samples, long frames) {
    Planar* p = (Planar*)data;
    // A block that would overrun the result is refused whole, before any sample is copied, so the
    // frame count still tells what was really written.
    if (p->at + frames > p->frames)
        return -1;
    const int channels = p->channels;
    for (int c = 0; c < channels; ++c) {
        float* to = (float*)(p->base + c * p->channelStride) + p->at;
        // The mirror of the step in _read: frame i of channel c is taken from samples[c + i *
        // channels].
        const float* from = samples + c;
        for (long i = 0; i < frames; ++i)
            to[i] = from[(size_t)i * channels];
    }
    // Moves on once for all channels; the final value is what run() returns as the frames written.
    p->at += frames;
    return 0;
}

// Owns one library handle together with the id of the process that made it. Calls on the handle go
// through get(), which refuses a closed handle or a foreign process by throwing, while close() and
// the destructor stay silent in both cases.
class Render {
  public:
    // A failed allocation throws here, which pybind11 turns into MemoryError, so a constructed
    // object starts with a valid handle.
    Render() : render_(quorvstRenderNew()), owner_(getpid()) {
        if (!render_)
            throw std::bad_alloc();
    }
    // Harmless after an explicit close(), since the second call finds a null handle and returns.
    ~Render() { close(); }

    // In a forked child the services are the parent's: never kill or speak to them, and
    // leave the handle (its memory is the child's copy) to the end of the process.
    bool owned() const { return owner_ == getpid(); }
    // May be called any number of times; only the first call in the owning process deletes the
    // handle.
    void close() {
        if (!render_)
            return;
        // The member is cleared while the interpreter lock is still held. Once the lock is
        // released below, another Python thread that looks at this object finds it closed rather
        // than a handle being deleted.
        QuorvstRender* render = render_;
        render_ = nullptr;
        // A forked child only forgets the pointer: closed() then answers true there, and the
        // parent's handle is untouched.
        if (owner_ != getpid())
            return;
        // Released for the deletion only; the lock is taken again when this scope ends, also when
        // the destructor is the caller.
        py::gil_scoped_release unlocked;
        quorvstRenderDelete(render);
    }
    bool closed() const { return render_ == nullptr; }

    // Must be called with the interpreter lock held, since its exceptions become RuntimeError in
    // Python. The closed test comes first, so a child that has called close() is told that the
    // plug-in is closed.
    QuorvstRender* get() const {
        if (!render_)
            throw std::runtime_error("the plug-in is closed");
        if (owner_ != getpid())
            throw std::runtime_error("the plug-in belongs to the parent process");
        return render_;
    }

    /// Renders the (channels, frames) input (None: a MIDI song's silence) into output;
    /// returns the frames written. The run goes on in a thread of its own so that this
    /// thread can answer Ctrl-C: then every service is killed and KeyboardInterrupt is raised.
    long long run(py::object input, py::buffer output) {
        // Fetched before any thread starts, so a closed or foreign handle throws while there is
        // nothing yet to join.
        QuorvstRender* render = get();
        // Both buffer_info objects live to the end of the function and keep the arrays' memory
        // held while the worker uses it. Asking for a writable view makes a read-only output fail
        // here.
        py::buffer_info in, out = output.request(true);
        Planar reader, writer = _planar(out);
        QuorvstRenderReader read = nullptr;
        // With None, read stays null and reader keeps its empty defaults; the null callback tells
        // the library that there is no input. An object without the buffer interface raises in
        // request().
        if (!input.is_none()) {
            in = py::reinterpret_borrow<py::buffer>(input).request();
            reader = _planar(in);
            read = _read;
        }
        // Lives on this stack frame and is shared by reference with the worker. finished and
        // status are touched under lock until the worker has been joined.
        struct Shared {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
            int status = 0;
        } shared;
        bool interrupted = false;
        {
            // Held released for the whole wait, so other Python threads run during the render; it
            // is taken back briefly for the signal check.
            py::gil_scoped_release unlocked;
            // The worker needs no interpreter lock: _read and _write touch only raw memory
            // described by the two Planar structs.
            std::thread worker([&] {
                int status = quorvstRenderRun(render, read, &reader, _write, &writer);
                std::lock_guard<std::mutex> guard(shared.lock);
                // status is stored before finished is set, both under the lock, so a waiter that
                // sees finished also sees the right status.
                shared.status = status;
                shared.finished = true;
                shared.done.notify_all();
            });
            std::unique_lock<std::mutex> guard(shared.lock);
            while (!shared.finished) {
                // Wakes at once when the worker is done, and otherwise after 50 ms to look for a
                // signal. The predicate keeps a spurious wake-up from ending the wait.
                if (shared.done.wait_for(guard, std::chrono::milliseconds(50),
                                         [&] { return shared.finished; }))
                    break;
                // The mutex is dropped before the interpreter lock is requested, which may take
                // long if another Python thread is busy; meanwhile the worker can still post its
                // result.
                guard.unlock();
                bool signalled;
                {
                    py::gil_scoped_acquire locked;
                    // Runs pending Python signal handlers, which Python does in its main thread
                    // only; in other threads this reports 0. A handler that returns without
                    // raising also gives 0, and the render goes on.
                    signalled = PyErr_CheckSignals() != 0;
                    // The exception cannot stay pending, because the lock is about to be released
                    // and the loop goes on waiting. The interrupted flag remembers it instead.
                    if (signalled)
                        PyErr_Clear();
                }
                // Cancels once. Later signals during the same run are cleared without a second
                // cancel, and the loop keeps waiting for the worker to return from the cancelled
                // run.
                if (signalled && !interrupted) {
                    interrupted = true;
                    quorvstRenderCancel(render);
                }
                guard.lock();
            }
            guard.unlock();
            // Needed on every path: the worker refers to locals of this function, and destroying a
            // std::thread that is still joinable ends the process.
            worker.join();
        }
        // The interpreter lock is held again from here on. An interrupt outranks the status, even
        // if the render managed to finish.
        if (interrupted) {
            // Whatever the handler raised was cleared in the wait: Ctrl-C reads as such.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        // Status and frame count share one return value: a status of 3 comes back as -3, while a
        // successful run gives zero or more.
        if (shared.status != QUORVST_RENDER_OK)
            return -shared.status;
        // Can be less than the output array holds, when the render ends before the array is full.
        return writer.at;
    }

  private:
    // Null once closed; that is the whole closed state.
    QuorvstRender* render_;
    // Process id at construction. After a fork the child's copy still holds the parent's id, so
    // comparing it with getpid() tells the two apart.
    pid_t owner_;
};

// Calls body on the handle with the interpreter lock released.
template <class Body> auto _unlocked(Render& r, Body body) {
    // Checked before the lock is released, because get() may throw. The body's result is built
    // before the lock is retaken, so bodies must return plain C++ values and leave Python objects
    // alone.
    QuorvstRender* render = r.get();
    py::gil_scoped_release unlocked;
    return body(render);
}

} // namespace

// The set_ methods, set_midi_file apart, call the library with the interpreter lock held, while
// the apply_ methods go through _unlocked. Apart from owned, close and closed, the methods raise
// RuntimeError on a closed or foreign handle.
PYBIND11_MODULE(_quorvst, m) {
    m.doc() = "The render library's C interface (use the quorvst package).";
    // Belongs to the module and not to the class, since it needs no handle.
    m.def("status_text", [](int status) { return std::string(quorvstRenderStatusText(status)); });
    py::class_<Render>(m, "Render")
        .def(py::init<>())
        .def("owned", &Render::owned)
        .def("close", &Render::close)
        .def("closed", &Render::closed)
        .def("error", [](Render& r) { return std::string(quorvstRenderError(r.get())); })
        .def("failed_plugin", [](Render& r) { return quorvstRenderFailedPlugin(r.get()); })
        .def("set_block",
             [](Render& r, int frames) { return quorvstRenderSetBlock(r.get(), frames); })
        .def("set_timeout",
             [](Render& r, double seconds) { return quorvstRenderSetTimeout(r.get(), seconds); })
        .def("set_tail",
             [](Render& r, double seconds, double window) {
                 return quorvstRenderSetTail(r.get(), seconds, window);
             })
        .def("set_naming",
             [](Render& r, bool numbered) { quorvstRenderSetNaming(r.get(), numbered); })
        .def("add_plugin",
             [](Render& r, const std::string& path) {
                 // Capturing path by reference is sound: it is already a C++ string owned by this
                 // call, and the call does not return before the body has.
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderAddPlugin(q, path.c_str()); });
             })
        .def("set_plugin_id",
             [](Render& r, int k, int id) { return quorvstRenderSetPluginId(r.get(), k, id); })
        .def("set_program",
             [](Render& r, int k, int program) {
                 return quorvstRenderSetProgram(r.get(), k, program);
             })
        .def("set_parameter",
             [](Render& r, int k, int index, float value) {
                 return quorvstRenderSetParameter(r.get(), k, index, value);
             })
        .def("set_text",
             [](Render& r, int k, int index, const std::string& text) {
                 // The library takes the parameter as text here, so index 12 is passed as "12".
                 return quorvstRenderSetText(r.get(), k, std::to_string(index).c_str(),
                                             text.c_str());
             })
        .def("set_midi_file",
             [](Render& r, const std::string& path) {
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderSetMidiFile(q, path.c_str());
                 });
             })
        .def("set_midi_events",
             [](Render& r, const std::vector<double>& seconds, const py::bytes& data,
                const std::vector<int>& sizes) {
                 // A C++ copy of the bytes, which keeps the pointer passed below valid for the
                 // length of the call.
                 std::string bytes = data;
                 // One count is passed for both arrays, so they must agree: two times with three
                 // sizes raise ValueError.
                 if (seconds.size() != sizes.size())
                     throw py::value_error("one size for each time");
                 return quorvstRenderSetMidiEvents(r.get(), seconds.data(),
                                                   (const unsigned char*)bytes.data(), sizes.data(),
                                                   (int)sizes.size());
             })
        .def("midi_seconds", [](Render& r) { return quorvstRenderMidiSeconds(r.get()); })
        .def("set_transport",
             [](Render& r, double bpm, int numerator, int denominator) {
                 return quorvstRenderSetTransport(r.get(), bpm, numerator, denominator);
             })
        .def("set_preset",
             [](Render& r, int k, const py::bytes& data, const std::string& name) {
                 // The copy may contain zero bytes, so its length travels beside the pointer;
                 // name, by contrast, is passed as a C string.
                 std::string bytes = data;
                 return quorvstRenderSetPresetData(r.get(), k, (const unsigned char*)bytes.data(),
                                                   (long long)bytes.size(), name.c_str());
             })
        .def("set_chunk",
             [](Render& r, int k, int program, const py::bytes& data) {
                 std::string bytes = data;
                 return quorvstRenderSetChunk(r.get(), k, program,
                                              (const unsigned char*)bytes.data(),
                                              (long long)bytes.size());
             })
        .def("apply_preset",
             [](Render& r, int k, const py::bytes& data, const std::string& name) {
                 // Copied while the interpreter lock is held, so that the body below reads plain
                 // memory and no Python object.
                 std::string bytes = data;
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderApplyPresetData(q, k, (const unsigned char*)bytes.data(),
                                                         (long long)bytes.size(), name.c_str());
                 });
             })
        .def("write_preset",
             [](Render& r, int k, const std::string& path) {
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderWritePreset(q, k, path.c_str());
                 });
             })
        .def("apply_chunk",
             [](Render& r, int k, int program, const py::bytes& data) {
                 // As in apply_preset, the copy has to be made before _unlocked gives up the lock.
                 std::string bytes = data;
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderApplyChunk(q, k, program,
                                                    (const unsigned char*)bytes.data(),
                                                    (long long)bytes.size());
                 });
             })
        // Parameters as the plug-in shows them; -1 or "" with error() set.
        .def("parameter_full_name",
             [](Render& r, int k, int i) {
                 // The order matters: the library's text is copied into a std::string inside the
                 // body, and the Python bytes object is created only after _unlocked has taken the
                 // lock back.
                 return py::bytes(_unlocked(r, [&](QuorvstRender* q) {
                     return std::string(quorvstRenderParameterFullName(q, k, i));
                 }));
             })
        .def("parameter_unit",
             [](Render& r, int k, int i) {
                 return py::bytes(_unlocked(r, [&](QuorvstRender* q) {
                     return std::string(quorvstRenderParameterUnit(q, k, i));
                 }));
             })
        .def("parameter_property_label",
             [](Render& r, int k, int i) {
                 return py::bytes(_unlocked(r, [&](QuorvstRender* q) {
                     return std::string(quorvstRenderParameterPropertyLabel(q, k, i));
                 }));
             })
        .def("find_parameter",
             [](Render& r, int k, const std::string& name) {
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderFindParameter(q, k, name.c_str());
                 });
             })
        .def("apply_parameter_text",
             [](Render& r, int k, int index, const std::string& text) {
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderApplyParameterText(q, k, index, text.c_str());
                 });
             })
        // (status, the chunk's bytes).
        .def("get_chunk",
             [](Render& r, int k, int program) {
                 // Declared outside the body so that the copy outlives it; it stays empty on
                 // failure.
                 std::string chunk;
                 int status = _unlocked(r, [&](QuorvstRender* q) {
                     const unsigned char* data = nullptr;
                     long long size = 0;
                     int got = quorvstRenderGetChunk(q, k, program, &data, &size);
                     // Copied at once, while the pointer is fresh, and by size, as a chunk may
                     // hold zero bytes.
                     if (got == QUORVST_RENDER_OK)
                         chunk.assign((const char*)data, (size_t)size);
                     return got;
                 });
                 // On failure the caller gets the status with empty bytes, so it must look at the
                 // status to tell this from an empty chunk.
                 return py::make_tuple(status, py::bytes(chunk));
             })
        .def("start",
             [](Render& r, int rate, int channels) {
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderStart(q, rate, channels); });
             })
        .def("output_channels", [](Render& r) { return quorvstRenderOutputChannels(r.get()); })
        .def("delay", [](Render& r) { return quorvstRenderDelay(r.get()); })
        .def("run", &Render::run)
        .def("finish",
             [](Render& r) {
                 return _unlocked(r, [&](QuorvstRender* q) { return quorvstRenderFinish(q); });
             })
        .def("log", [](Render& r, int k) { return py::bytes(quorvstRenderLog(r.get(), k)); })
        .def("bits", [](Render& r, int k) { return quorvstRenderPluginBits(r.get(), k); })
        .def("apply_parameter",
             [](Render& r, int k, int index, float value) {
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderApplyParameter(q, k, index, value);
                 });
             })
        .def("apply_text",
             [](Render& r, int k, int index, const std::string& text) {
                 return _unlocked(r, [&](QuorvstRender* q) {
                     return quorvstRenderApplyText(q, k, index, text.c_str());
                 });
             })
        .def("apply_program",
             [](Render& r, int k, int program) {
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderApplyProgram(q, k, program); });
             })
        // Queries: texts as bytes (plug-ins write any encoding); -1 or "" with error() set.
        .def("parameter_count",
             [](Render& r, int k) {
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderParameterCount(q, k); });
             })
        .def("parameter_value",
             [](Render& r, int k, int i) {
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderParameterValue(q, k, i); });
             })
        .def("parameter_display",
             [](Render& r, int k, int i) {
                 // The text is held in C++ first; turning it into bytes needs the interpreter
                 // lock, which is back only after this statement.
                 std::string text = _unlocked(r, [&](QuorvstRender* q) {
                     return std::string(quorvstRenderParameterDisplay(q, k, i));
                 });
                 return py::bytes(text);
             })
        .def("program_count",
             [](Render& r, int k) {
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderProgramCount(q, k); });
             })
        .def("current_program",
             [](Render& r, int k) {
                 return _unlocked(
                     r, [&](QuorvstRender* q) { return quorvstRenderCurrentProgram(q, k); });
             })
        .def("plugin_delay",
             [](Render& r, int k) {
                 return _unlocked(r,
                                  [&](QuorvstRender* q) { return quorvstRenderPluginDelay(q, k); });
             })
        // The description document's names, all at once (one describe run).
        .def("describe", [](Render& r, int k) {
            // Plain C++ storage for everything the library answers, so all the queries run in one
            // stretch without the interpreter lock and the Python objects are built afterwards.
            struct Described {
                std::vector<std::string> params, labels, programs;
                std::string name, vendor;
                int inputs = -1, outputs = -1, instrument = -1;
            } d;
            int status = _unlocked(r, [&](QuorvstRender* q) {
                d.name = quorvstRenderPluginName(q, k);
                // The name is only text and carries no status, so a non-empty error text is the
                // sign of failure. Stopping here skips the remaining queries.
                if (*quorvstRenderError(q))
                    return -1;
                d.vendor = quorvstRenderPluginVendor(q, k);
                d.inputs = quorvstRenderPluginInputs(q, k);
                d.outputs = quorvstRenderPluginOutputs(q, k);
                d.instrument = quorvstRenderPluginIsInstrument(q, k);
                // A count of -1 simply runs the loop zero times, which leaves params and labels
                // empty.
                int count = quorvstRenderParameterCount(q, k);
                for (int i = 0; i < count; ++i) {
                    // Names and labels are pushed in pairs, so entry i of both lists belongs to
                    // parameter i.
                    d.params.push_back(quorvstRenderParameterName(q, k, i));
                    d.labels.push_back(quorvstRenderParameterLabel(q, k, i));
                }
                int programs = quorvstRenderProgramCount(q, k);
                for (int i = 0; i < programs; ++i)
                    d.programs.push_back(quorvstRenderProgramName(q, k, i));
                return 0;
            });
            // Failure is reported as None. Both returns are wrapped as py::object because a lambda
            // without a declared return type must return one type throughout.
            if (status != 0)
                return py::object(py::none());
            // Called only below, with the interpreter lock held again, since it creates Python
            // objects.
            auto list = [](const std::vector<std::string>& texts) {
                py::list out;
                for (const auto& text : texts)
                    out.append(py::bytes(text));
                return out;
            };
            py::dict out;
            out["name"] = py::bytes(d.name);
            out["vendor"] = py::bytes(d.vendor);
            out["inputs"] = d.inputs;
            out["outputs"] = d.outputs;
            // Only an answer of 1 counts as an instrument; 0 and -1 both become False, whereas
            // inputs and outputs pass their numbers on unchanged.
            out["instrument"] = d.instrument == 1;
            out["params"] = list(d.params);
            out["labels"] = list(d.labels);
            out["programs"] = list(d.programs);
            return py::object(out);
        });
}
