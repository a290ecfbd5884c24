// The pipelined chain: a reader thread, two threads per service and the writer on the calling
// thread, joined by short bounded queues, so plug-in k+1 works on block n-1 while plug-in k
// works on block n. Blocks travel between threads in chunks of several, so the threads wake
// once per chunk, not once per block. A stage of one service that takes the stream's
// channels as they are sends and receives in place; a stage of several services (or other
// routes) has a thread that gathers each service's channels and one that scatters their
// answers into the stage's output. Until the writer has written its first frame, every
// service is asked its delay again after each chunk: some plug-ins report it only once they
// have processed audio. The writer drops the chain's delay from the front and ends the tail
// at its last frame above -90 dBFS, once a window of silence has followed or at the cap.
#include "render/engine.h"

#include "service/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace render {

void Block::header(size_t i, int blockFrames) {
    int32_t words[4] = {(int32_t)quorvstCode("aud "), channels, blockFrames,
                        blockFrames * channels};
    memcpy(request(i), words, sizeof words);
}

namespace {

class Queue {
  public:
    explicit Queue(size_t capacity) : capacity_(capacity) {}
    bool push(std::shared_ptr<Block> block) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return closed_ || finished_ || items_.size() < capacity_; });
        if (closed_ || finished_)
            return false;
        items_.push_back(std::move(block));
        changed_.notify_all();
        return true;
    }
    std::shared_ptr<Block> pop() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return closed_ || finished_ || !items_.empty(); });
        if (closed_ || items_.empty())
            return nullptr;
        std::shared_ptr<Block> block = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return block;
    }
    /// Drops everything: pushes fail, pops return null.
    void close() {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    /// No more pushes; pops return what is queued, then null.
    void finish() {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Block>> items_;
    size_t capacity_;
    bool closed_ = false;
    bool finished_ = false;
};

const size_t _Kept = 16; ///< used chunks kept for reuse

/// Shared state of one run: the queues and the first failure.
struct Run {
    std::vector<std::unique_ptr<Queue>> queues;  ///< every queue between threads
    std::vector<std::unique_ptr<Queue>> flights; ///< blocks sent to a service, not yet answered
    std::vector<Stage>* stages;
    std::mutex lock;
    bool failed = false;
    Failure failure{0, ""};
    Spares own;     ///< used chunks when the caller keeps none across runs
    Spares* spares; ///< written chunks, for the reader to fill again
    std::vector<std::shared_ptr<Block>> used; ///< the spare chunks at the start, and new ones
    std::atomic<bool> settled{false};         ///< the writer has fixed the chain's delay
    std::atomic<long long> silenceLimit{-1};  ///< frames of silence after the input, once known
    std::atomic<long long> loudTail{0};       ///< frames of the tail up to its last loud one
    std::mutex progressLock;
    std::condition_variable progressed; ///< the writer took frames, settled, or the run stops
    long long consumed = 0;             ///< frames the writer has taken from the chain
    bool stopped = false;

    void tell(long long frames, bool stop) {
        std::lock_guard<std::mutex> guard(progressLock);
        consumed += frames;
        stopped |= stop;
        progressed.notify_all();
    }
    // Until the delay is settled, silence after the input goes out only once the writer
    // has taken everything before it: no more of it is processed than the delay needs.
    void awaitWriter(long long sent) {
        std::unique_lock<std::mutex> guard(progressLock);
        progressed.wait(guard, [&] { return stopped || settled.load() || consumed >= sent; });
    }

    // The tail ends a window after its last loud frame: silence goes out only that far past
    // what the writer has heard, or the pipeline would carry seconds that are never written.
    // Returns how much silence after the input may be sent; more than silence unless stopped.
    long long awaitTail(long long silence, long long sent, long long base, long long window,
                        long long step) {
        std::unique_lock<std::mutex> guard(progressLock);
        progressed.wait(guard, [&] {
            return stopped || consumed >= sent || base + loudTail.load() + window > silence;
        });
        if (stopped)
            return silence;
        return std::max(base + loudTail.load() + window, silence + step);
    }

    Queue* queue() {
        queues.push_back(std::make_unique<Queue>(2));
        return queues.back().get();
    }
    Queue* flight() {
        flights.push_back(std::make_unique<Queue>(2));
        return flights.back().get();
    }

    // A used chunk when there is one: fresh memory would be zeroed and faulted in each time.
    std::shared_ptr<Block> take() {
        {
            std::lock_guard<std::mutex> guard(spares->lock);
            if (!spares->blocks.empty()) {
                std::shared_ptr<Block> block = std::move(spares->blocks.back());
                spares->blocks.pop_back();
                block->frames.clear();
                block->transports.clear();
                block->runs.clear();
                block->inputTotal = -1;
                block->end = false;
                block->askDelay = false;
                return block;
            }
            used.push_back(std::make_shared<Block>());
            return used.back();
        }
    }
    // Once every thread has returned: the chunks dropped in flight when the run stopped
    // serve the next run too.
    void keepAll() {
        std::lock_guard<std::mutex> guard(spares->lock);
        used.insert(used.end(), spares->blocks.begin(), spares->blocks.end());
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        if (used.size() > _Kept)
            used.resize(_Kept);
        spares->blocks.swap(used);
        used.clear();
    }
    void giveBack(std::shared_ptr<Block> block) {
        std::lock_guard<std::mutex> guard(spares->lock);
        if (spares->blocks.size() < _Kept)
            spares->blocks.push_back(std::move(block));
    }

    // Stops reading and sending; the answers of blocks already sent are still read, so
    // every service is left between two requests.
    void stopAll() {
        for (auto& queue : queues)
            queue->close();
        tell(0, true);
    }
    // The first failure wins; everything else is then ended, so no thread waits on a
    // healthy process or a queue that nobody drains.
    void fail(const Failure& why) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (failed)
                return;
            failed = true;
            failure = why;
        }
        stopAll();
        for (auto& queue : flights)
            queue->close();
        for (Stage& stage : *stages)
            for (Service* service : stage.services)
                service->kill();
    }
    void fail(const std::exception& error) { fail(Failure(STATUS_INTERNAL, error.what())); }
};

const float _Threshold = 3.16227766e-5f; // -90 dBFS

// Whether every sample of a frame is below -90 dBFS (a NaN is not).
bool _quiet(const float* frame, int channels) {
    for (int c = 0; c < channels; ++c)
        if (!(std::fabs(frame[c]) < _Threshold))
            return false;
    return true;
}

// Sets NaN and infinite samples to 0 (by their exponent bits, so no float compare is
// needed); returns how many there were. An exponent of all ones carries into bit 31 when
// one more exponent step is added: the search is plain integer arithmetic, in groups of a
// fixed size that the compiler turns into vector code.
long long _zeroNonFinite(float* samples, size_t count) {
    const uint32_t exponent = 0x7f800000u, step = 0x00800000u;
    uint32_t any = 0;
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        uint32_t bits[16];
        memcpy(bits, samples + i, sizeof bits);
        for (int k = 0; k < 16; ++k)
            any |= (bits[k] & exponent) + step;
    }
    for (; i < count; ++i) {
        uint32_t bits;
        memcpy(&bits, &samples[i], 4);
        any |= (bits & exponent) + step;
    }
    if (!(any & 0x80000000u))
        return 0;
    long long found = 0;
    for (i = 0; i < count; ++i) {
        uint32_t bits;
        memcpy(&bits, &samples[i], 4);
        if ((bits & exponent) == exponent) {
            samples[i] = 0.0f;
            found++;
        }
    }
    return found;
}

void _reader(Run* run, const ChainRun* chain, int channels, Queue* out) {
    long long total = 0, silence = 0, sent = 0;
    bool inputDone = false, more = true;
    try {
        while (more) {
            std::shared_ptr<Block> block = run->take();
            block->shape(chain->block, channels, (size_t)chain->chunk);
            bool hasInput = false; // this chunk carries input frames
            for (int i = 0; i < chain->chunk; ++i) {
                float* samples = block->samples((size_t)i);
                int frames = 0;
                while (!inputDone && frames < chain->block) {
                    long got = chain->reader(chain->readerData, samples + (size_t)frames * channels,
                                             chain->block - frames);
                    if (got < 0 || got > chain->block - frames)
                        throw Failure(STATUS_INPUT, "the input could not be read");
                    if (got == 0)
                        inputDone = true;
                    frames += (int)got;
                    total += got;
                    hasInput |= got > 0;
                }
                if (inputDone) {
                    // After the input: silence, as long as the delay and the tail need.
                    long long limit = run->silenceLimit.load();
                    if (limit < 0 && hasInput) {
                        // The chunk ends here; the writer may settle the delay with it.
                        if (frames > 0) {
                            block->frames.push_back(frames);
                            block->header((size_t)i, frames);
                        }
                        break;
                    }
                    if (limit < 0 && i == 0) {
                        run->awaitWriter(sent);
                        limit = run->silenceLimit.load();
                    }
                    long long room = chain->block - frames;
                    if (limit >= 0) {
                        const long long base = limit - chain->tailFrames;
                        long long need = base + run->loudTail.load() + chain->windowFrames;
                        if (silence >= need && i == 0)
                            need = run->awaitTail(silence, sent, base, chain->windowFrames,
                                                  chain->block);
                        room = std::max(0LL, std::min({room, limit - silence, need - silence}));
                    }
                    // A reused chunk still holds audio it carried before.
                    std::fill(samples + (size_t)frames * channels,
                              samples + (size_t)(frames + room) * channels, 0.0f);
                    frames += (int)room;
                    silence += room;
                    more = limit < 0 || silence < limit;
                }
                if (frames == 0)
                    break;
                block->frames.push_back(frames);
                block->header((size_t)i, frames);
                // Only the last block of a chunk may be short.
                if (frames < chain->block || !more)
                    break;
            }
            if (inputDone)
                block->inputTotal = total;
            if (block->frames.empty()) {
                if (inputDone && run->silenceLimit.load() >= 0)
                    break;
                continue;
            }
            for (int frames : block->frames)
                sent += frames;
            if (!out->push(std::move(block)))
                return;
        }
        std::shared_ptr<Block> end = run->take();
        end->end = true;
        end->inputTotal = total;
        out->push(std::move(end));
    } catch (const Failure& failure) {
        run->fail(failure);
    } catch (const std::exception& error) {
        run->fail(error);
    }
}

/// Where a service's requests stand in the stream.
struct Cursor {
    long long position = 0; ///< frames sent so far
    size_t event = 0;       ///< first event not yet sent
    size_t tempo = 0;       ///< first transport change not yet sent
};

// The chunk's blocks as requests, appended to `requests`: a transport change goes just before
// the first block that starts at or after its frame; with events, the blocks between two
// transport changes go out together as one "audb" request, each block with the events that
// fall on its frames at their offsets, so an instrument plays every event on its sample and
// the service answers a run of blocks at once. A source stage hears no input: its blocks go
// out as silence.
void _withEvents(Block& block, const Stage& stage, Cursor* at, bool silent, std::string* out) {
    static const std::vector<TimedEvent> none;
    const std::vector<TimedEvent>& events = stage.events ? *stage.events : none;
    long long* position = &at->position;
    size_t* next = &at->event;
    std::string& requests = *out;
    block.transports.assign(block.frames.size(), 0);
    block.runs.assign(stage.events ? block.frames.size() : 0, 0);
    // The "audb" request being written: where its block count goes, and what it holds.
    size_t countAt = std::string::npos, runStart = 0;
    int32_t runBlocks = 0;
    long long runEvents = 0, runBytes = 0, runSamples = 0;
    auto closeRun = [&] {
        if (countAt == std::string::npos)
            return;
        memcpy(&requests[countAt], &runBlocks, sizeof runBlocks);
        block.runs[runStart] = runBlocks;
        countAt = std::string::npos;
    };
    for (size_t i = 0; i < block.frames.size(); ++i) {
        const int frames = block.frames[i];
        if (stage.tempos && at->tempo < stage.tempos->size() &&
            (*stage.tempos)[at->tempo].frame <= *position)
            closeRun();
        while (stage.tempos && at->tempo < stage.tempos->size() &&
               (*stage.tempos)[at->tempo].frame <= *position) {
            const TimedTempo& change = (*stage.tempos)[at->tempo++];
            put(&requests, (int32_t)quorvstCode("trns"));
            putFloat(&requests, (float)change.bpm);
            put(&requests, change.numerator);
            put(&requests, change.denominator);
            put(&requests, 1);
            block.transports[i]++;
        }
        if (!stage.events) {
            const float* request = block.request(i);
            requests.append((const char*)request, (4 + (size_t)frames * block.channels) * 4);
            *position += frames;
            continue;
        }
        size_t first = *next;
        long long bytes = 0;
        while (*next < events.size() && events[*next].frame < *position + frames)
            bytes += (long long)events[(*next)++].bytes.size();
        if (*next - first > (size_t)QUORVST_SERVICE_MAX_EVENTS)
            throw Failure(STATUS_USAGE, "more than " + std::to_string(QUORVST_SERVICE_MAX_EVENTS) +
                                            " MIDI events fall in one block: give a smaller block");
        const size_t samples = (size_t)frames * block.channels;
        if (countAt != std::string::npos &&
            (runBlocks == QUORVST_SERVICE_MAX_BLOCK_RUN ||
             runEvents + (long long)(*next - first) > QUORVST_SERVICE_MAX_RUN_EVENTS ||
             runBytes + bytes > QUORVST_SERVICE_MAX_RUN_EVENT_BYTES ||
             runSamples + (long long)samples > QUORVST_SERVICE_MAX_SAMPLES))
            closeRun();
        if (countAt == std::string::npos) {
            put(&requests, (int32_t)quorvstCode("audb"));
            countAt = requests.size();
            put(&requests, 0);
            runStart = i;
            runBlocks = 0;
            runEvents = runBytes = runSamples = 0;
        }
        runBlocks++;
        runEvents += (long long)(*next - first);
        runBytes += bytes;
        runSamples += (long long)samples;
        put(&requests, (int32_t)(*next - first));
        for (size_t e = first; e < *next; ++e) {
            long long offset = std::max(0LL, events[e].frame - *position);
            put(&requests, (int32_t)offset);
            put(&requests, (int32_t)events[e].bytes.size());
            requests.append((const char*)events[e].bytes.data(), events[e].bytes.size());
        }
        // The block's "aud " header without its code: channels, frames, sample count.
        if (silent) {
            put(&requests, block.channels);
            put(&requests, frames);
            put(&requests, (int32_t)samples);
            requests.append(samples * sizeof(float), '\0');
        } else {
            const float* request = block.request(i);
            requests.append((const char*)(request + 1), (3 + samples) * sizeof(float));
        }
        *position += frames;
    }
    closeRun();
}

// A service is two threads: one writes requests, the other reads answers, with up to two
// chunks in flight between them, so the service finds its next block waiting when it has
// answered one. Neither can block the other: the sender waits only for the service to read.
void _send(Run* run, const ChainRun* chain, Stage* stage, size_t j, Queue* in, Queue* flight) {
    Service* service = stage->services[j];
    struct Finish {
        Queue* queue;
        ~Finish() { queue->finish(); }
    } finish{flight};
    std::string dlay;
    put(&dlay, (int32_t)quorvstCode("dlay"));
    Cursor at; // where the next block's events and transport changes start
    const bool source = stage->source();
    std::string requests; // kept from chunk to chunk, so its room is allocated once
    try {
        for (;;) {
            std::shared_ptr<Block> block = in->pop();
            if (!block)
                return;
            if (block->end) {
                flight->push(block);
                return;
            }
            size_t count = block->frames.size();
            // The answers come back in the instrument's width, where a next stage sends them
            // from; the input's samples are never read.
            if (source) {
                block->shape(chain->block, stage->routes[0].sendChannels, count);
                for (size_t i = 0; i < count; ++i)
                    block->header(i, block->frames[i]);
            }
            block->askDelay = !run->settled.load();
            // The receiver takes the chunk before it is written: the service answers the
            // first blocks while later ones are still being written, and an answer can only
            // come after its request has left this buffer.
            bool askDelay = block->askDelay;
            size_t bytes = ((count - 1) * block->stride + 4) * 4 +
                           (size_t)block->frames.back() * block->channels * 4;
            const float* data = block->data.data();
            requests.clear();
            if (stage->events || stage->tempos) {
                _withEvents(*block, *stage, &at, source, &requests);
            } else {
                // A chunk handed on from the stage before still tells how that stage's
                // requests went; this stage sends its blocks one "aud " each.
                block->transports.clear();
                block->runs.clear();
            }
            // The sender keeps its own reference while it writes: a failing run drops the
            // queued chunks, and the samples must outlive the write under way.
            if (!flight->push(block))
                return;
            if (!requests.empty() ? !service->writeRaw(requests.data(), requests.size())
                                  : !service->writeRaw(data, bytes))
                throw service->broken("the audio block could not be sent");
            if (askDelay && !service->writeRaw(dlay.data(), dlay.size()))
                throw service->broken("the delay request could not be sent");
        }
    } catch (const Failure& failure) {
        run->fail(Failure(failure.status, failure.what(), stage->index));
    } catch (const std::exception& error) {
        run->fail(error);
    }
}

void _receive(Run* run, const ChainRun* chain, Stage* stage, size_t j, Queue* flight, Queue* out) {
    Service* service = stage->services[j];
    long long position = 0;
    bool discard = false; // the writer has all it needs: answers are read and dropped
    try {
        for (;;) {
            std::shared_ptr<Block> block = flight->pop();
            if (!block)
                return;
            if (block->end) {
                out->push(std::move(block));
                return;
            }
            long long nonFinite = 0;
            for (size_t i = 0; i < block->frames.size(); ++i) {
                // Only this wait is timed: a sender blocked in a write may be waiting for a
                // later plug-in, whose own receiver then waits and is timed.
                uint32_t answer = 0;
                for (int t = 0; i < block->transports.size() && t < block->transports[i]; ++t) {
                    service->arm();
                    if (!service->answerCode(&answer))
                        throw service->broken("no answer to a tempo change");
                    service->disarm();
                    if (answer != QUORVST_OK)
                        throw Failure(STATUS_DIED, service->who() + " refused a tempo change");
                }
                if (i < block->runs.size()) {
                    // One answer for the run of blocks starting here; inside a run, nothing.
                    const size_t last = i + (size_t)block->runs[i];
                    if (last == i)
                        continue;
                    size_t total = 0;
                    for (size_t r = i; r < last; ++r)
                        total += (size_t)block->frames[r] * block->channels;
                    service->arm();
                    if (!service->answerCode(&answer))
                        throw service->broken("no answer to an audio block");
                    if (answer != QUORVST_OK)
                        throw Failure(STATUS_DIED, service->who() + " refused an audio block");
                    if ((size_t)service->readInt() != total)
                        throw service->broken("an answer of the wrong size");
                    for (size_t r = i; r < last; ++r) {
                        size_t count = (size_t)block->frames[r] * block->channels;
                        if (count > 0 && !service->readRaw(block->samples(r), count * 4))
                            throw service->broken("a short answer");
                        nonFinite += _zeroNonFinite(block->samples(r), count);
                    }
                    service->disarm();
                    for (size_t r = i; r < last; ++r)
                        position += block->frames[r];
                    continue;
                }
                service->arm();
                if (!service->answerCode(&answer))
                    throw service->broken("no answer to an audio block");
                if (answer != QUORVST_OK)
                    throw Failure(STATUS_DIED, service->who() + " refused an audio block");
                size_t count = (size_t)block->frames[i] * block->channels;
                service->readVector(block->samples(i), (int32_t)count);
                service->disarm();
                // Before the next plug-in sees them, so one NaN does not spread down the chain.
                nonFinite += _zeroNonFinite(block->samples(i), count);
                position += block->frames[i];
            }
            if (nonFinite)
                *stage->nonFinite += nonFinite;
            if (block->askDelay) {
                uint32_t answer = 0;
                service->arm();
                if (!service->answerCode(&answer))
                    throw service->broken("no answer to the delay request");
                int32_t delay = answer == QUORVST_OK ? service->readInt() : 0;
                service->disarm();
                (*stage->delays)[j] = delay > 0 ? delay : 0;
            }
            if (!discard && !out->push(std::move(block)))
                discard = true;
        }
    } catch (const Failure& failure) {
        char at[64];
        snprintf(at, sizeof at, " (in the block at %.3f s)", (double)position / chain->rate);
        run->fail(Failure(failure.status, failure.what() + std::string(at), stage->index));
    } catch (const std::exception& error) {
        run->fail(error);
    }
}

// Gathers each service's channels from the stage's input chunks; where channels pass the
// stage unprocessed, the input chunk goes on to the collector through `through`.
void _fan(Run* run, const ChainRun* chain, Stage* stage, Queue* in, std::vector<Queue*> outs,
          Queue* through) {
    try {
        for (;;) {
            std::shared_ptr<Block> block = in->pop();
            if (!block)
                return;
            for (size_t j = 0; j < outs.size(); ++j) {
                std::shared_ptr<Block> part = block;
                if (!block->end) {
                    const Route& route = stage->routes[j];
                    part = run->take();
                    part->shape(chain->block, route.sendChannels, block->frames.size());
                    part->frames = block->frames;
                    part->inputTotal = block->inputTotal;
                    for (size_t i = 0; i < block->frames.size(); ++i) {
                        const float* from = block->samples(i);
                        float* to = part->samples(i);
                        const int frames = block->frames[i], width = route.sendChannels;
                        for (int c = 0; c < width; ++c) {
                            int source =
                                c < (int)route.inputs.size() ? route.inputs[(size_t)c] : -1;
                            if (source < 0 || source >= block->channels) {
                                for (int f = 0; f < frames; ++f)
                                    to[(size_t)f * width + c] = 0.0f;
                                continue;
                            }
                            for (int f = 0; f < frames; ++f)
                                to[(size_t)f * width + c] =
                                    from[(size_t)f * block->channels + source];
                        }
                        part->header(i, frames);
                    }
                }
                if (!outs[j]->push(std::move(part)))
                    return;
            }
            if (block->end)
                return;
            if (through) {
                if (!through->push(std::move(block)))
                    return;
            } else {
                run->giveBack(std::move(block));
            }
        }
    } catch (const std::exception& error) {
        run->fail(error);
    }
}

/// The channels that pass a stage, delayed as much as the stage's services, so that they
/// stay in step with the processed ones whether or not the delay is compensated.
class PassLine {
  public:
    explicit PassLine(const Stage* stage) : stage_(stage) {}

    // Copies the passing channels of one block of `from` into `to`.
    void copy(const float* from, int fromWidth, float* to, int toWidth, int frames) {
        long long delay = 0;
        for (const auto& each : *stage_->delays)
            delay = std::max(delay, each.load());
        // Known late for some plug-ins: the line starts again, while the front is dropped.
        if ((size_t)delay != length_) {
            length_ = (size_t)delay;
            lines_.assign(stage_->passes.size(), std::vector<float>(length_, 0.0f));
            at_ = 0;
        }
        size_t at = at_;
        for (size_t c = 0; c < stage_->passes.size() && (int)c < toWidth; ++c) {
            int source = stage_->passes[c];
            if (source < 0 || source >= fromWidth)
                continue;
            std::vector<float>& line = lines_[c];
            at = at_;
            for (int f = 0; f < frames; ++f) {
                float in = from[(size_t)f * fromWidth + source];
                float out = in;
                if (length_) {
                    out = line[at];
                    line[at] = in;
                    at = at + 1 == length_ ? 0 : at + 1;
                }
                to[(size_t)f * toWidth + c] = out;
            }
        }
        at_ = length_ ? (at_ + (size_t)frames) % length_ : 0;
    }

  private:
    const Stage* stage_;
    size_t length_ = 0, at_ = 0;
    std::vector<std::vector<float>> lines_;
};

// Scatters the services' answers into the stage's output chunks; the channels that pass
// come from the stage's input chunk, the others no service writes are silent.
void _collect(Run* run, const ChainRun* chain, Stage* stage, std::vector<Queue*> ins, Queue* out,
              Queue* through) {
    PassLine passes(stage);
    try {
        for (;;) {
            std::vector<std::shared_ptr<Block>> parts;
            for (Queue* in : ins) {
                parts.push_back(in->pop());
                if (!parts.back())
                    return;
            }
            if (parts[0]->end) {
                out->push(std::move(parts[0]));
                return;
            }
            std::shared_ptr<Block> block = run->take();
            const int width = stage->channelsOut;
            block->shape(chain->block, width, parts[0]->frames.size());
            block->frames = parts[0]->frames;
            block->inputTotal = parts[0]->inputTotal;
            for (size_t i = 0; i < block->frames.size(); ++i) {
                const int frames = block->frames[i];
                float* to = block->samples(i);
                std::fill(to, to + (size_t)frames * width, 0.0f);
                for (size_t j = 0; j < parts.size(); ++j) {
                    const Route& route = stage->routes[j];
                    const float* from = parts[j]->samples(i);
                    for (size_t c = 0; c < route.outputs.size() && (int)c < parts[j]->channels;
                         ++c) {
                        int target = route.outputs[c];
                        if (target < 0 || target >= width)
                            continue;
                        for (int f = 0; f < frames; ++f)
                            to[(size_t)f * width + target] =
                                from[(size_t)f * parts[j]->channels + c];
                    }
                }
                block->header(i, frames);
            }
            if (through) {
                std::shared_ptr<Block> source = through->pop();
                if (!source)
                    return;
                for (size_t i = 0; i < block->frames.size(); ++i)
                    passes.copy(source->samples(i), source->channels, block->samples(i), width,
                                block->frames[i]);
                run->giveBack(std::move(source));
            }
            for (auto& part : parts)
                run->giveBack(std::move(part));
            if (!out->push(std::move(block)))
                return;
        }
    } catch (const std::exception& error) {
        run->fail(error);
    }
}

// The end of the output: frames after the input are held until it is known whether a
// louder frame follows them, so the silence that ends a tail is never written.
class Writer {
  public:
    Writer(const ChainRun& chain, int channels, Run* run)
        : chain_(chain), channels_(channels), run_(run),
          fade_(std::max(1LL, std::llround(0.01 * chain.rate))) {
        pending_.swap(run->spares->pending);
        pending_.clear();
    }
    ~Writer() { run_->spares->pending.swap(pending_); }

    // Takes the frames of one block (past the delay); false once the output is complete.
    bool take(const float* samples, long long frames, long long inputLen) {
        // Frames of the input: written whole.
        long long before = inputLen < 0 ? frames : std::min(frames, inputLen - written_);
        if (before > 0) {
            emit(samples, before);
            samples += (size_t)before * channels_;
            frames -= before;
        }
        long long count = 0; // frames of the tail taken from this block
        bool complete = false;
        while (count < frames) {
            if (tail_ >= chain_.tailFrames) {
                complete = true;
                break;
            }
            const float* frame = samples + (size_t)count * channels_;
            count++;
            tail_++;
            if (!_quiet(frame, channels_))
                loud_ = tail_;
            else if (tail_ - loud_ >= chain_.windowFrames) {
                complete = true;
                break;
            }
        }
        run_->loudTail = loud_;
        pending_.insert(pending_.end(), samples, samples + (size_t)count * channels_);
        if (complete)
            return false;
        // What lies before the last loud frame's fade is written whatever comes.
        long long sure = loud_ - fade_ - flushed_;
        if (sure > 0) {
            emit(pending_.data() + (size_t)(flushed_ - dropped_) * channels_, sure);
            flushed_ += sure;
            // Written frames leave the buffer once they are at least half of it.
            long long held = (long long)pending_.size() / std::max(channels_, 1);
            if ((flushed_ - dropped_) * 2 >= held) {
                pending_.erase(pending_.begin(),
                               pending_.begin() + (size_t)(flushed_ - dropped_) * channels_);
                dropped_ = flushed_;
            }
        }
        return !(inputLen >= 0 && written_ - flushed_ >= inputLen && tail_ >= chain_.tailFrames);
    }
    // Writes the tail up to its last loud frame; fades it when the cap cut it still sounding.
    void end() {
        long long keep = loud_ - flushed_;
        if (keep <= 0)
            return;
        float* first = pending_.data() + (size_t)(flushed_ - dropped_) * channels_;
        if (tail_ >= chain_.tailFrames && tail_ - loud_ < chain_.windowFrames) {
            *chain_.tailCut = true;
            long long n = std::min(keep, fade_);
            float* at = first + (size_t)(keep - n) * channels_;
            for (long long f = 0; f < n; ++f) {
                float gain = n > 1 ? (float)(n - 1 - f) / (float)(n - 1) : 0.0f;
                for (int c = 0; c < channels_; ++c)
                    at[(size_t)f * channels_ + c] *= gain;
            }
        }
        emit(first, keep);
    }
    bool failed() const { return failed_; }

  private:
    void emit(const float* samples, long long frames) {
        if (failed_ || frames <= 0)
            return;
        if (chain_.writer(chain_.writerData, samples, (long)frames) != 0) {
            failed_ = true;
            run_->fail(Failure(STATUS_OUTPUT, "the output could not be written"));
            return;
        }
        written_ += frames;
        *chain_.written = written_;
    }

    const ChainRun& chain_;
    int channels_;
    Run* run_;
    long long fade_;
    long long written_ = 0;      ///< frames given to the writer
    long long tail_ = 0;         ///< frames of the tail taken (written or pending)
    long long loud_ = 0;         ///< frames of the tail up to its last loud one
    long long flushed_ = 0;      ///< frames of the tail written
    long long dropped_ = 0;      ///< frames of the tail no longer in pending_ (all written)
    std::vector<float> pending_; ///< the tail's frames from dropped_ on
    bool failed_ = false;
};

long long _chainDelay(const std::vector<Stage>& stages) {
    long long total = 0;
    for (const Stage& stage : stages) {
        long long most = 0;
        for (const auto& delay : *stage.delays)
            most = std::max(most, delay.load());
        total += most;
    }
    return total;
}

} // namespace

bool Stage::source() const {
    if (!events || routes.size() != 1 || channelsOut != routes[0].sendChannels)
        return false;
    for (int source : passes)
        if (source >= 0)
            return false;
    const Route& route = routes[0];
    for (int input : route.inputs)
        if (input >= 0)
            return false;
    if ((int)route.outputs.size() != channelsOut)
        return false;
    for (int c = 0; c < channelsOut; ++c)
        if (route.outputs[(size_t)c] != c)
            return false;
    return true;
}

bool Stage::identity() const {
    if (routes.size() != 1 || channelsIn != channelsOut || routes[0].sendChannels != channelsIn)
        return false;
    for (int source : passes)
        if (source >= 0)
            return false;
    const Route& route = routes[0];
    if ((int)route.inputs.size() != channelsIn || (int)route.outputs.size() != channelsOut)
        return false;
    for (int c = 0; c < channelsIn; ++c)
        if (route.inputs[(size_t)c] != c || route.outputs[(size_t)c] != c)
            return false;
    return true;
}

void runChain(const ChainRun& chain, std::vector<Stage>& stages) {
    Run run;
    run.stages = &stages;
    run.spares = chain.spares ? chain.spares : &run.own;
    run.used = run.spares->blocks;
    // The threads and their queues are laid out first; they start only once all exist.
    std::vector<std::function<void()>> bodies;
    const ChainRun* c = &chain;
    Run* r = &run;
    Queue* head = run.queue();
    int channels = stages.empty() ? 0 : stages[0].channelsIn;
    Queue* stream = head;
    for (Stage& stage : stages) {
        Stage* s = &stage;
        Queue* out = run.queue();
        if (stage.identity() || stage.source()) {
            Queue* flight = run.flight();
            bodies.push_back([r, c, s, stream, flight] { _send(r, c, s, 0, stream, flight); });
            bodies.push_back([r, c, s, flight, out] { _receive(r, c, s, 0, flight, out); });
        } else {
            std::vector<Queue*> ins, outs;
            for (size_t j = 0; j < stage.services.size(); ++j) {
                Queue* in = run.queue();
                Queue* flight = run.flight();
                Queue* answered = run.queue();
                ins.push_back(in);
                outs.push_back(answered);
                bodies.push_back([r, c, s, j, in, flight] { _send(r, c, s, j, in, flight); });
                bodies.push_back(
                    [r, c, s, j, flight, answered] { _receive(r, c, s, j, flight, answered); });
            }
            bool passing = false;
            for (int source : stage.passes)
                passing |= source >= 0;
            Queue* through = passing ? run.queue() : nullptr;
            bodies.push_back(
                [r, c, s, stream, ins, through] { _fan(r, c, s, stream, ins, through); });
            bodies.push_back(
                [r, c, s, outs, out, through] { _collect(r, c, s, outs, out, through); });
        }
        stream = out;
    }
    Queue* last = stream;
    bodies.push_back([r, c, channels, head] { _reader(r, c, channels, head); });
    std::vector<std::thread> threads;
    try {
        for (auto& body : bodies)
            threads.emplace_back(body);
    } catch (const std::system_error& error) {
        run.fail(Failure(STATUS_INTERNAL, std::string("cannot start a thread: ") + error.what()));
    }

    const int outChannels = stages.empty() ? 0 : stages.back().channelsOut;
    long long position = 0; // frames out of the chain
    long long delay = 0;    // frames dropped from the front
    long long inputLen = -1;
    Writer writer(chain, outChannels, &run);
    bool done = false;
    while (!done) {
        std::shared_ptr<Block> block = last->pop();
        if (!block)
            break;
        if (block->inputTotal >= 0)
            inputLen = block->inputTotal;
        if (block->end) {
            run.giveBack(std::move(block));
            break;
        }
        for (size_t i = 0; i < block->frames.size() && !done; ++i) {
            const int frames = block->frames[i];
            if (!run.settled) {
                // Every service has answered the delay after this chunk: what it says now
                // holds once a frame past it is due.
                delay = chain.compensate ? _chainDelay(stages) : 0;
                if (position + frames > delay) {
                    run.silenceLimit = delay + chain.tailFrames;
                    run.settled = true;
                    run.tell(0, false);
                }
            }
            long long f = std::min<long long>(frames, std::max(0LL, delay - position));
            position += frames;
            if (f < frames &&
                !writer.take(block->samples(i) + (size_t)f * outChannels, frames - f, inputLen))
                done = true;
            done = done || writer.failed();
        }
        long long taken = 0;
        for (int frames : block->frames)
            taken += frames;
        run.tell(taken, false);
        run.giveBack(std::move(block));
    }
    if (!run.failed)
        writer.end();
    // The tail may end with blocks still in flight; they are dropped, every thread returns.
    run.stopAll();
    for (std::thread& thread : threads)
        thread.join();
    run.keepAll();
    if (run.failed)
        throw run.failure;
}

} // namespace render
