// The pipelined chain: a reader thread, one thread per plug-in and the writer on the calling
// thread, joined by short bounded queues, so plug-in k+1 works on block n-1 while plug-in k
// works on block n. The writer drops the chain's delay from the front and ends the tail once
// the output has stayed below -90 dBFS for 100 ms, or at the cap.
#include "process.h"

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

/// One block in flight: the "aud " request header (16 bytes) then the samples, so the same
/// memory is sent as the request and receives the answer.
struct Block {
    std::vector<float> data;   ///< 4 header words, then frames x channels samples
    int frames = 0;            ///< frames in this block
    long long inputTotal = -1; ///< the input's length once the reader has met its end
    bool end = false;          ///< no more blocks
    float* samples() { return data.data() + 4; }
};

class Queue {
  public:
    explicit Queue(size_t capacity) : capacity_(capacity) {}
    bool push(std::unique_ptr<Block> block) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_)
            return false;
        items_.push_back(std::move(block));
        changed_.notify_all();
        return true;
    }
    std::unique_ptr<Block> pop() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return closed_ || !items_.empty(); });
        if (closed_)
            return nullptr;
        std::unique_ptr<Block> block = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return block;
    }
    void close() {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Block>> items_;
    size_t capacity_;
    bool closed_ = false;
};

/// Shared state of one run: the queues and the first failure.
struct Run {
    std::vector<std::unique_ptr<Queue>> queues; ///< queues[k] feeds stage k; the last, the writer
    std::vector<Service*>* services;
    std::mutex lock;
    bool failed = false;
    Failure failure{0, ""};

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
        for (Service* service : *services)
            service->kill();
    }
};

const float _Threshold = 3.16227766e-5f; // -90 dBFS

void _reader(Run* run, const ChainRun* chain) {
    const int channels = chain->channels;
    const long long silenceLimit = chain->delay + chain->tailFrames;
    long long total = 0, silence = 0;
    bool inputDone = false;
    try {
        for (;;) {
            auto block = std::make_unique<Block>();
            block->data.resize(4 + (size_t)chain->block * channels);
            int frames = 0;
            if (!inputDone) {
                sf_count_t got = sf_readf_float(chain->input->file, block->samples(), chain->block);
                if (got < chain->block && sf_error(chain->input->file) != SF_ERR_NO_ERROR)
                    throw Failure(STATUS_INPUT, std::string("reading the input: ") +
                                                    sf_strerror(chain->input->file));
                frames = (int)got;
                total += got;
                if (got < chain->block) {
                    inputDone = true;
                    // The rest of this block is the start of the silence after the input.
                    long long room = std::min<long long>(chain->block - frames, silenceLimit);
                    std::fill(block->samples() + (size_t)frames * channels,
                              block->samples() + (size_t)(frames + room) * channels, 0.0f);
                    frames += (int)room;
                    silence += room;
                }
            } else {
                long long room = std::min<long long>(chain->block, silenceLimit - silence);
                if (room <= 0)
                    break;
                frames = (int)room;
                silence += room;
            }
            if (inputDone)
                block->inputTotal = total;
            if (frames == 0)
                break;
            block->frames = frames;
            int32_t header[4] = {(int32_t)code("aud "), channels, frames, frames * channels};
            memcpy(block->data.data(), header, sizeof header);
            if (!run->queues[0]->push(std::move(block)))
                return;
        }
        auto end = std::make_unique<Block>();
        end->end = true;
        end->inputTotal = total;
        run->queues[0]->push(std::move(end));
    } catch (const Failure& failure) {
        run->fail(failure);
    }
}

void _stage(Run* run, const ChainRun* chain, size_t k) {
    Service* service = (*run->services)[k];
    Queue* in = run->queues[k].get();
    Queue* out = run->queues[k + 1].get();
    long long position = 0;
    try {
        for (;;) {
            std::unique_ptr<Block> block = in->pop();
            if (!block)
                return;
            if (block->end) {
                out->push(std::move(block));
                return;
            }
            size_t count = (size_t)block->frames * chain->channels;
            service->arm();
            uint32_t answer = 0;
            if (!service->writeRaw(block->data.data(), 16 + count * 4))
                throw service->broken("the audio block could not be sent");
            if (!service->answerCode(&answer))
                throw service->broken("no answer to an audio block");
            if (answer != code("OK  ")) {
                service->disarm();
                throw Failure(STATUS_DIED, service->who() + " refused an audio block");
            }
            service->readVector(block->samples(), (int32_t)count);
            position += block->frames;
            if (!out->push(std::move(block)))
                return;
        }
    } catch (const Failure& failure) {
        char at[64];
        snprintf(at, sizeof at, " (in the block at %.3f s)", (double)position / chain->rate);
        run->fail(Failure(failure.status, failure.what() + std::string(at)));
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
        run.queues.push_back(std::make_unique<Queue>(3));
    std::vector<std::thread> threads;
    try {
        threads.emplace_back(_reader, &run, &chain);
        for (size_t k = 0; k < services.size(); ++k)
            threads.emplace_back(_stage, &run, &chain, k);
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
        std::unique_ptr<Block> block = last->pop();
        if (!block)
            break;
        if (block->inputTotal >= 0)
            inputLen = block->inputTotal;
        if (block->end) {
            done = true;
            break;
        }
        const float* samples = block->samples();
        int first = -1, count = 0;
        for (int f = 0; f < block->frames && !done; ++f, ++position) {
            long long q = position - chain.delay;
            if (q < 0)
                continue;
            if (inputLen >= 0 && written >= inputLen &&
                (written >= inputLen + chain.tailFrames || quiet >= hold)) {
                done = true;
                break;
            }
            bool loud = false;
            const float* frame = samples + (size_t)f * channels;
            for (int c = 0; c < channels; ++c)
                loud |= !(std::fabs(frame[c]) < _Threshold);
            quiet = loud ? 0 : quiet + 1;
            if (first < 0)
                first = f;
            count++;
            written++;
        }
        if (count > 0 && sf_writef_float(chain.output->file, samples + (size_t)first * channels,
                                         count) != count) {
            run.fail(Failure(STATUS_OUTPUT,
                             chain.output->target + ": " + sf_strerror(chain.output->file)));
            break;
        }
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
