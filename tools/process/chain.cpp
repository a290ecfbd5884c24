// The pipelined chain: a reader thread, two threads per plug-in and the writer on the calling
// thread, joined by short bounded queues, so plug-in k+1 works on block n-1 while plug-in k
// works on block n. Blocks travel between threads in chunks of several, so the threads wake
// once per chunk, not once per block. The writer drops the chain's delay from the front and
// ends the tail once the output has stayed below -90 dBFS for 100 ms, or at the cap.
#include "process.h"

#include "service/protocol.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace qp {

namespace {

/// Several blocks in flight, each an "aud " request: its 16-byte header, then its samples,
/// at a fixed stride. Only the last block of a chunk can be short, so the requests lie back
/// to back and go out in one write; each answer is read back into its block's samples.
struct Block {
    std::vector<float> data;   ///< per block: 4 header words, then frames x channels samples
    std::vector<int> frames;   ///< frames of each block
    size_t stride = 0;         ///< floats from one block to the next
    long long inputTotal = -1; ///< the input's length once the reader has met its end
    bool end = false;          ///< no more chunks
    float* request(size_t i) { return data.data() + i * stride; }
    float* samples(size_t i) { return request(i) + 4; }
};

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

/// Shared state of one run: the queues and the first failure.
struct Run {
    std::vector<std::unique_ptr<Queue>> queues;  ///< queues[k] feeds stage k; the last, the writer
    std::vector<std::unique_ptr<Queue>> flights; ///< blocks sent to service k, not yet answered
    std::vector<Service*>* services;
    std::mutex lock;
    bool failed = false;
    Failure failure{0, ""};
    std::vector<std::shared_ptr<Block>> spare; ///< written chunks, for the reader to fill again

    // A used chunk when there is one: fresh memory would be zeroed and faulted in each time.
    std::shared_ptr<Block> take() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!spare.empty()) {
                std::shared_ptr<Block> block = std::move(spare.back());
                spare.pop_back();
                block->frames.clear();
                block->inputTotal = -1;
                return block;
            }
        }
        return std::make_shared<Block>();
    }
    void giveBack(std::shared_ptr<Block> block) {
        std::lock_guard<std::mutex> guard(lock);
        if (spare.size() < 8)
            spare.push_back(std::move(block));
    }

    // Stops reading and sending; the answers of blocks already sent are still read, so
    // every service is left between two requests.
    void stopAll() {
        for (auto& queue : queues)
            queue->close();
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
        for (Service* service : *services)
            service->kill();
    }
};

const float _Threshold = 3.16227766e-5f; // -90 dBFS

// Whether every sample of frame f is below -90 dBFS (a NaN is not).
bool _quiet(const float* samples, long long f, int channels) {
    const float* frame = samples + (size_t)f * channels;
    for (int c = 0; c < channels; ++c)
        if (!(std::fabs(frame[c]) < _Threshold))
            return false;
    return true;
}

void _reader(Run* run, const ChainRun* chain) {
    const int channels = chain->channels;
    const long long silenceLimit = chain->delay + chain->tailFrames;
    long long total = 0, silence = 0;
    bool inputDone = false, more = true;
    try {
        while (more) {
            std::shared_ptr<Block> block = run->take();
            block->stride = 4 + (size_t)chain->block * channels;
            block->data.resize(block->stride * (size_t)chain->chunk);
            for (int i = 0; i < chain->chunk && more; ++i) {
                float* samples = block->samples((size_t)i);
                int frames = 0;
                if (!inputDone) {
                    sf_count_t got = readFrames(chain->input, samples, chain->block);
                    frames = (int)got;
                    total += got;
                    if (got < chain->block) {
                        inputDone = true;
                        // The rest of this block is the start of the silence after the input.
                        long long room = std::min<long long>(chain->block - frames, silenceLimit);
                        std::fill(samples + (size_t)frames * channels,
                                  samples + (size_t)(frames + room) * channels, 0.0f);
                        frames += (int)room;
                        silence += room;
                    }
                } else {
                    long long room = std::min<long long>(chain->block, silenceLimit - silence);
                    frames = room > 0 ? (int)room : 0;
                    // A reused chunk still holds audio it carried before.
                    std::fill(samples, samples + (size_t)frames * channels, 0.0f);
                    silence += frames;
                }
                // A short block ends the chunk and the stream.
                more = frames == chain->block;
                if (frames == 0)
                    break;
                block->frames.push_back(frames);
                int32_t header[4] = {(int32_t)quorvstCode("aud "), channels, frames,
                                     frames * channels};
                memcpy(block->request((size_t)i), header, sizeof header);
            }
            if (inputDone)
                block->inputTotal = total;
            if (block->frames.empty())
                break;
            if (!run->queues[0]->push(std::move(block)))
                return;
        }
        auto end = std::make_shared<Block>();
        end->end = true;
        end->inputTotal = total;
        run->queues[0]->push(std::move(end));
    } catch (const Failure& failure) {
        run->fail(failure);
    } catch (const std::exception& error) {
        run->fail(Failure(STATUS_INTERNAL, error.what()));
    }
}

// A stage is two threads: one writes requests, the other reads answers, with up to two
// chunks in flight between them, so the service finds its next block waiting when it has
// answered one. Neither can block the other: the sender waits only for the service to read.
void _send(Run* run, const ChainRun* chain, size_t k) {
    Service* service = (*run->services)[k];
    Queue* in = run->queues[k].get();
    Queue* flight = run->flights[k].get();
    struct Finish {
        Queue* queue;
        ~Finish() { queue->finish(); }
    } finish{flight};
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
            // The receiver takes the chunk before it is written: the service answers the
            // first blocks while later ones are still being written, and an answer can only
            // come after its request has left this buffer.
            if (!flight->push(block))
                return;
            size_t bytes = ((count - 1) * block->stride + 4) * 4 +
                           (size_t)block->frames.back() * chain->channels * 4;
            if (!service->writeRaw(block->data.data(), bytes))
                throw service->broken("the audio block could not be sent");
        }
    } catch (const Failure& failure) {
        run->fail(failure);
    } catch (const std::exception& error) {
        run->fail(Failure(STATUS_INTERNAL, error.what()));
    }
}

void _receive(Run* run, const ChainRun* chain, size_t k) {
    Service* service = (*run->services)[k];
    Queue* flight = run->flights[k].get();
    Queue* out = run->queues[k + 1].get();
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
            for (size_t i = 0; i < block->frames.size(); ++i) {
                // Only this wait is timed: a sender blocked in a write may be waiting for a
                // later plug-in, whose own receiver then waits and is timed.
                uint32_t answer = 0;
                service->arm();
                if (!service->answerCode(&answer))
                    throw service->broken("no answer to an audio block");
                if (answer != QUORVST_OK)
                    throw Failure(STATUS_DIED, service->who() + " refused an audio block");
                service->readVector(block->samples(i), block->frames[i] * chain->channels);
                service->disarm();
                position += block->frames[i];
            }
            if (!discard && !out->push(std::move(block)))
                discard = true;
        }
    } catch (const Failure& failure) {
        char at[64];
        snprintf(at, sizeof at, " (in the block at %.3f s)", (double)position / chain->rate);
        run->fail(Failure(failure.status, failure.what() + std::string(at)));
    } catch (const std::exception& error) {
        run->fail(Failure(STATUS_INTERNAL, error.what()));
    }
}

class Progress {
  public:
    Progress(bool enabled, int rate, long long expected)
        : enabled_(enabled), rate_(rate), expected_(expected), start_(nowMs()) {}
    void show(long long frames, long long inputLen, bool force = false) {
        if (!enabled_)
            return;
        long long now = nowMs();
        if (!force && now - last_ < 250)
            return;
        last_ = now;
        double elapsed = (now - start_) / 1000.0;
        double seconds = (double)frames / rate_;
        double speed = elapsed > 0 ? seconds / elapsed : 0;
        char line[160];
        if (inputLen >= 0 && frames > inputLen)
            snprintf(line, sizeof line, "\rquorvst-process: 100%% + tail %.1f s, %d:%02d, %.1fx ",
                     (double)(frames - inputLen) / rate_, (int)elapsed / 60, (int)elapsed % 60,
                     speed);
        else
            snprintf(line, sizeof line, "\rquorvst-process: %3d%%, %d:%02d, %.1fx real time ",
                     expected_ > 0 ? (int)(100 * frames / expected_) : 0, (int)elapsed / 60,
                     (int)elapsed % 60, speed);
        fputs(line, stderr);
    }
    void end() {
        if (enabled_)
            fputs("\n", stderr);
    }

  private:
    bool enabled_;
    int rate_;
    long long expected_, start_, last_ = 0;
};

} // namespace

void runChain(const ChainRun& chain, std::vector<Service*>& services) {
    Run run;
    run.services = &services;
    for (size_t k = 0; k <= services.size(); ++k)
        run.queues.push_back(std::make_unique<Queue>(2));
    for (size_t k = 0; k < services.size(); ++k)
        run.flights.push_back(std::make_unique<Queue>(2));
    std::vector<std::thread> threads;
    try {
        threads.emplace_back(_reader, &run, &chain);
        for (size_t k = 0; k < services.size(); ++k) {
            threads.emplace_back(_send, &run, &chain, k);
            threads.emplace_back(_receive, &run, &chain, k);
        }
    } catch (const std::system_error& error) {
        run.fail(Failure(STATUS_INTERNAL, std::string("cannot start a thread: ") + error.what()));
    }

    const int channels = chain.channels;
    const long long hold = std::llround(0.1 * chain.rate);
    long long position = 0; // frames out of the chain
    long long written = 0;  // frames in the output (position - delay once past it)
    long long quiet = 0;    // output frames in a row below the threshold
    long long inputLen = -1;
    bool done = false;
    Progress progress(chain.progress, chain.rate, chain.input->info.frames);
    Queue* last = run.queues.back().get();
    while (!done) {
        std::shared_ptr<Block> block = last->pop();
        if (!block)
            break;
        if (block->inputTotal >= 0)
            inputLen = block->inputTotal;
        if (block->end) {
            done = true;
            break;
        }
        for (size_t i = 0; i < block->frames.size() && !done; ++i) {
            const float* samples = block->samples(i);
            const int frames = block->frames[i];
            // Frames of the chain's delay are dropped.
            int f = (int)std::min<long long>(frames, std::max(0LL, chain.delay - position));
            position += frames;
            // Frames before the tail: written whole; only the quiet run at their end counts,
            // found from the back.
            long long before = frames - f;
            if (inputLen >= 0)
                before = std::min(before, std::max(0LL, inputLen - written));
            int first = f;
            if (before > 0) {
                long long run = 0;
                for (long long g = f + before - 1; g >= f && _quiet(samples, g, channels); --g)
                    run++;
                quiet = run == before ? quiet + before : run;
                written += before;
                f += (int)before;
            }
            // Frames of the tail, one by one until it ends.
            for (; f < frames; ++f) {
                if (inputLen < 0 || written < inputLen)
                    break;
                if (written >= inputLen + chain.tailFrames || quiet >= hold) {
                    done = true;
                    break;
                }
                quiet = _quiet(samples, f, channels) ? quiet + 1 : 0;
                written++;
            }
            int count = f - first;
            if (count > 0 &&
                writeFrames(chain.output, samples + (size_t)first * channels, count) != count) {
                run.fail(Failure(STATUS_OUTPUT,
                                 chain.output->target + ": " + sf_strerror(chain.output->file)));
                done = true;
            }
        }
        run.giveBack(std::move(block));
        progress.show(written, inputLen);
    }
    // The tail may end with blocks still in flight; they are dropped, every thread returns.
    run.stopAll();
    for (std::thread& thread : threads)
        thread.join();
    progress.show(written, inputLen, true);
    progress.end();
    if (run.failed)
        throw run.failure;
}

} // namespace qp
