#include "dsp/convolution/convolutionReverbBlock.h"

#include "core/logging.h"
#include "dsp/blockHelpers.h"
#include "dsp/convolution/impulseLoader.h"
#include "dsp/primitives/mixLaws.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <thread>

namespace
{
using dsp::relaxed;

enum ReverbParam : std::size_t
{
    reverbDecayScale,
    reverbMix,
    reverbLowCut,
    reverbHighCut,
};

constexpr std::array<dsp::NumberParam, 4> reverbParams{{
    {"decayScale", "Decay", 0.1, 1.5, 1.0f, dsp::unitPercent},
    // The mix law limits the mix itself.
    dsp::storedWithin({}, {"mix", "Mix", 0.0, 1.0, 0.2f, dsp::unitPercent}),
    // The construction value of the low cut, 5 Hz, lies below its knob's
    // range; both must pass unchanged.
    dsp::storedWithin({5.0f, 1000.0f}, {"lowCut", "Low Cut", 10.0, 1000.0, 5.0f, dsp::unitFrequency}),
    {"highCut", "High Cut", 1000.0, 20000.0, 20000.0f, dsp::unitFrequency},
}};

constexpr int headConvolverHeadSize = 256;
constexpr int tailConvolverHeadSize = 1024;
// ln 10^(-45 / 20): a decay of 45 dB, the span the analysis measures.
constexpr double ln45dB = -5.18085;

double processSection(double x, double b0, double b1, double b2, double a1, double a2, double& s1, double& s2)
{
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
}
} // namespace

// ---------------------------------------------------------------- decay shaping

ConvolutionReverbBlock::DecayAnalysis ConvolutionReverbBlock::analyseDecay(const float* samples, int length,
                                                                           double sampleRate)
{
    DecayAnalysis result;
    const int window = static_cast<int>(0.05 * sampleRate);
    if (window <= 0 || length < window)
        return result;
    const int numWindows = length / window;
    std::vector<double> rms(static_cast<std::size_t>(numWindows));
    double loudest = 0.0;
    double peak = 0.0;
    for (int k = 0; k < numWindows; ++k)
    {
        double sum = 0.0;
        for (int i = k * window; i < (k + 1) * window; ++i)
        {
            const double v = samples[i];
            sum += v * v;
            peak = std::max(peak, std::abs(v));
        }
        rms[static_cast<std::size_t>(k)] = std::sqrt(sum / window);
        loudest = std::max(loudest, rms[static_cast<std::size_t>(k)]);
    }
    if (!(loudest > 0.0))
        return result; // silence has no decay to reshape
    const double threshold = std::pow(10.0, -2.25) * loudest;
    int index = numWindows - 1;
    for (int k = 0; k < numWindows; ++k)
        if (rms[static_cast<std::size_t>(k)] < threshold)
        {
            index = k;
            break;
        }
    result.decaySeconds = static_cast<double>(window) * index / sampleRate;
    result.clipLevel = 1.5 * peak;
    return result;
}

void ConvolutionReverbBlock::shapeDecay(const float* source, float* target, int count, int firstIndex,
                                        double sampleRate, const DecayAnalysis& decay, double scale)
{
    if (!decay.shapeable() || !(scale > 0.0) || !(sampleRate > 0.0))
    {
        std::copy(source, source + count, target);
        return;
    }
    // exp(ln45dB t / (T s)) / exp(ln45dB t / T) as one exponential: the
    // quotient of two underflowing exponentials would be 0 / 0. The exponent
    // is capped where the product already lies beyond any clip level.
    const double perSample = ln45dB / decay.decaySeconds * (1.0 / scale - 1.0) / sampleRate;
    const double clip = decay.clipLevel;
    for (int i = 0; i < count; ++i)
    {
        const double exponent = std::min(perSample * (firstIndex + i), 700.0);
        const double shaped = static_cast<double>(source[i]) * std::exp(exponent);
        target[i] = static_cast<float>(std::clamp(shaped, -clip, clip));
    }
}

// ---------------------------------------------------------------- lifecycle

ConvolutionReverbBlock::ConvolutionReverbBlock(const dsp::ParamMap& ctorParams) : params(reverbParams)
{
    if (const auto* resolved = dsp::resolvedReference(ctorParams, "impulse"))
        impulseItem = *resolved;
    for (auto& ring : tailInput)
        ring = AlignedFloats(ringLength);
    for (auto& ring : tailOutput)
        ring = AlignedFloats(ringLength);
    // Every chunk starts ready: in the first pass the output ring's zeros are
    // the tail, which only begins 8192 samples in.
    for (auto& flag : chunkReady)
        flag.store(1, relaxed);
    workers = TailWorkers::shared();
    workers->add(*this);
}

ConvolutionReverbBlock::~ConvolutionReverbBlock()
{
    stopTailThread();
    // Waiting is how an offline render keeps the tail exact: only a real-time
    // wait (audio late at the host) or a chunk played without its tail is news.
    const TailWaits w = tailWaits();
    if (w.realTimeWaits > 0 || w.skippedChunks > 0)
        LOG_WARNING("Reverb \"" << (impulseItem ? impulseItem->name : std::string()) << "\": the audio thread waited "
                                << w.waits << " times for its tail (" << w.nanoseconds / 1000000 << " ms in all, "
                                << w.longestNanoseconds / 1000000 << " ms at most) and played " << w.skippedChunks
                                << " chunks without it");
}

void ConvolutionReverbBlock::stopTailThread()
{
    workers->remove(*this);
    tailAlive.store(false, std::memory_order_release);
}

void ConvolutionReverbBlock::prepare(const dsp::BlockProcessInfo& info)
{
    std::lock_guard control(controlMutex);
    sampleRate = std::isfinite(info.sampleRate) && info.sampleRate > 0.0f ? double(info.sampleRate) : 0.0;
    maxBlock = static_cast<int>(std::clamp<std::uint64_t>(info.numSamples, 1, FFTConvolver::maxBlockSizeLimit));
    for (auto& buffer : dry)
        buffer = AlignedFloats(static_cast<std::size_t>(maxBlock));
    designFilters();

    head.reset();
    std::unique_ptr<StereoFFTConvolver> newTail;
    impulse = {};
    analysis = {};
    if (impulseItem && sampleRate > 0.0)
    {
        // A missing or unreadable file must not stop the rest of the chain
        // from preparing: the block then passes its input through.
        try
        {
            const auto loaded = loadImpulseResponse(*impulseItem, 0, sampleRate);
            int length = loaded.getNumChannels() > 0 ? loaded.getNumSamples() : 0;
            const int cap = static_cast<int>(maxImpulseSeconds * sampleRate);
            if (length > cap)
            {
                LOG_WARNING("Reverb impulse \"" << impulseItem->name << "\" is " << length / sampleRate
                                                << " s long; using its first " << maxImpulseSeconds << " s");
                length = cap;
            }
            for (int c = 0; c < 2 && length > 0; ++c)
            {
                const float* channel = loaded.getReadPointer(std::min(c, loaded.getNumChannels() - 1));
                impulse[static_cast<std::size_t>(c)].assign(channel, channel + length);
            }
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("Failed to load impulse response \"" << impulseItem->name << "\" ("
                                                           << impulseItem->data.path << "): " << e.what());
            impulse = {};
        }
    }

    const int length = static_cast<int>(impulse[0].size());
    if (length > 0)
    {
        analysis = analyseDecay(impulse[0].data(), length, sampleRate);
        const double scale = params[reverbDecayScale];
        std::array<std::vector<float>, 2> shaped;
        const int headCount = std::min(length, headLength);
        shapeInto(shaped, 0, headCount, scale);
        const float* headChannels[] = {shaped[0].data(), shaped[1].data()};
        head = std::make_unique<StereoFFTConvolver>(headChannels, 2, headCount, maxBlock, maxBlock,
                                                    headConvolverHeadSize, true);
        if (length > headLength)
        {
            shapeInto(shaped, headLength, length - headLength, scale);
            const float* tailChannels[] = {shaped[0].data(), shaped[1].data()};
            // The workers always convolve whole chunks.
            newTail = std::make_unique<StereoFFTConvolver>(tailChannels, 2, length - headLength, chunkLength,
                                                           chunkLength, tailConvolverHeadSize, true);
        }
    }

    {
        std::lock_guard lock(tailMutex); // waits for the chunk under way
        tail = std::move(newTail);
    }
    // Chunks handed over before are convolved with the new tail.
    workers->request(*this);
    currentChunk = ChunkOwnership::unknown;
}

// ---------------------------------------------------------------- parameters

void ConvolutionReverbBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (!params.set(id, value))
        return;
    if (id == "decayScale")
        reloadShapedImpulse(params[reverbDecayScale]);
    else if (id == "lowCut" || id == "highCut")
    {
        std::lock_guard control(controlMutex);
        designFilters();
    }
}

void ConvolutionReverbBlock::shapeInto(std::array<std::vector<float>, 2>& target, int first, int count,
                                       double scale) const
{
    for (std::size_t c = 0; c < 2; ++c)
    {
        target[c].resize(static_cast<std::size_t>(count));
        shapeDecay(impulse[c].data() + first, target[c].data(), count, first, sampleRate, analysis, scale);
    }
}

void ConvolutionReverbBlock::reloadShapedImpulse(double scale)
{
    std::lock_guard control(controlMutex);
    const int length = static_cast<int>(impulse[0].size());
    if (head == nullptr || length == 0)
        return;
    // Both convolvers take the new spectra through their reload: each fills a
    // spare set and adopts it whole at its next block boundary, so neither the
    // audio thread nor the workers need to stop for it.
    std::array<std::vector<float>, 2> shaped;
    const int headCount = std::min(length, headLength);
    shapeInto(shaped, 0, headCount, scale);
    const float* headChannels[] = {shaped[0].data(), shaped[1].data()};
    head->reloadImpulse(headChannels, 2, headCount);
    if (tail != nullptr)
    {
        shapeInto(shaped, headLength, length - headLength, scale);
        const float* tailChannels[] = {shaped[0].data(), shaped[1].data()};
        tail->reloadImpulse(tailChannels, 2, length - headLength);
    }
}

void ConvolutionReverbBlock::designFilters()
{
    if (sampleRate <= 0.0)
        return;
    const double fs = sampleRate;
    const double nyquistGuard = 0.49 * fs; // a section at or beyond half the rate is unstable
    pendingFilters.write(
        {designButterworthLowPassDouble(std::min(double(params[reverbHighCut]), nyquistGuard) / fs),
         designButterworthHighPassDouble(std::min(double(params[reverbLowCut]), nyquistGuard) / fs)});
}

dsp::BlockDescriptor ConvolutionReverbBlock::getDescriptor() const
{
    return dsp::blockDescriptor(impulseItem ? impulseItem->name : std::string(), "reverb", numInputs,
                                numOutputs, params.describeAll());
}

ConvolutionReverbBlock::TailWaits ConvolutionReverbBlock::tailWaits() const
{
    return {waitCount.load(relaxed),      realTimeWaitCount.load(relaxed),      sleepCount.load(relaxed),
            waitNanoseconds.load(relaxed), longestWaitNanoseconds.load(relaxed), skippedChunks.load(relaxed)};
}

// ---------------------------------------------------------------- audio thread

void ConvolutionReverbBlock::process(const float* const* inputs, float* const* outputs,
                                     const dsp::BlockProcessInfo& info)
{
    if (pendingFilters.hasNewValue())
        filters = pendingFilters.read();

    for (std::uint64_t done = 0; done < info.numSamples;)
    {
        const int n = static_cast<int>(std::min<std::uint64_t>(info.numSamples - done, 1u << 20));
        const float* inL = inputs[0] + done;
        const float* inR = inputs[1] + done;
        float* outL = outputs[0] + done;
        float* outR = outputs[1] + done;
        done += static_cast<std::uint64_t>(n);

        if (head == nullptr)
        {
            if (outL != inL)
                std::memmove(outL, inL, static_cast<std::size_t>(n) * sizeof(float));
            if (outR != inR)
                std::memmove(outR, inR, static_cast<std::size_t>(n) * sizeof(float));
            continue;
        }

        // In pieces of the prepared size: the dry copy keeps the input for the
        // mix and the tail when an output is its own input. Non-finite
        // samples count as 0 from here on.
        for (int offset = 0; offset < n; offset += maxBlock)
        {
            const int m = std::min(maxBlock, n - offset);
            float* dl = dry[0].data();
            float* dr = dry[1].data();
            for (int i = 0; i < m; ++i)
            {
                dl[i] = std::isfinite(inL[offset + i]) ? inL[offset + i] : 0.0f;
                dr[i] = std::isfinite(inR[offset + i]) ? inR[offset + i] : 0.0f;
            }
            const float* dryChannels[] = {dl, dr};
            float* wet[] = {outL + offset, outR + offset};
            head->process(dryChannels, 2, wet, 2, m);
            if (tail != nullptr)
                exchangeWithTail(dl, dr, wet[0], wet[1], m, info.offline);
            applyMixAndFilters(dl, dr, wet[0], wet[1], m);
        }
    }
}

void ConvolutionReverbBlock::exchangeWithTail(const float* dryL, const float* dryR, float* outL, float* outR,
                                              int numSamples, bool offline)
{
    for (int i = 0; i < numSamples;)
    {
        const int p = audioPosition;
        const int chunk = p / chunkLength;
        const int m = std::min(numSamples - i, chunkLength - p % chunkLength);
        if (currentChunk == ChunkOwnership::unknown)
            currentChunk = acquireChunk(chunk, offline) ? ChunkOwnership::owned : ChunkOwnership::skipped;

        if (currentChunk == ChunkOwnership::owned)
        {
            const float* tl = tailOutput[0].data() + p;
            const float* tr = tailOutput[1].data() + p;
            for (int j = 0; j < m; ++j)
            {
                outL[i + j] += tl[j];
                outR[i + j] += tr[j];
            }
            std::memcpy(tailInput[0].data() + p, dryL + i, static_cast<std::size_t>(m) * sizeof(float));
            std::memcpy(tailInput[1].data() + p, dryR + i, static_cast<std::size_t>(m) * sizeof(float));
        }

        i += m;
        audioPosition = (p + m) % ringLength;
        if (audioPosition % chunkLength == 0)
        {
            // The chunk is complete: hand it to the workers.
            if (currentChunk == ChunkOwnership::owned)
            {
                chunkReady[static_cast<std::size_t>(chunk)].exchange(0, std::memory_order_acq_rel);
                workers->request(*this);
            }
            currentChunk = ChunkOwnership::unknown;
        }
    }
}

bool ConvolutionReverbBlock::acquireChunk(int chunk, bool offline)
{
    auto& flag = chunkReady[static_cast<std::size_t>(chunk)];
    if (flag.load(std::memory_order_acquire) != 0)
        return true;
    if (!tailAlive.load(std::memory_order_acquire))
    {
        skippedChunks.fetch_add(1, relaxed);
        return false;
    }

    // The tail is behind. Waiting keeps the output exact; it only ends early
    // when the block is withdrawn from the workers, since nothing else would
    // finish the chunk. (Every hand-over was requested, and a request is
    // never lost, so there is nothing to repeat here.)
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool ready = true;
    std::uint64_t slept = 0;
    while (flag.load(std::memory_order_acquire) == 0)
    {
        if (!tailAlive.load(std::memory_order_acquire))
        {
            ready = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sleepCount.fetch_add(1, relaxed);
        ++slept;
    }
    // The chunk may have arrived between the first look and the loop's: that
    // was no wait.
    if (ready && slept == 0)
        return true;
    const auto waited =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    waitCount.fetch_add(1, relaxed);
    if (!offline)
        realTimeWaitCount.fetch_add(1, relaxed);
    waitNanoseconds.fetch_add(waited, relaxed);
    if (waited > longestWaitNanoseconds.load(relaxed))
        longestWaitNanoseconds.store(waited, relaxed);
    if (!ready)
        skippedChunks.fetch_add(1, relaxed);
    return ready;
}

void ConvolutionReverbBlock::applyMixAndFilters(const float* dryL, const float* dryR, float* outL, float* outR,
                                                int numSamples)
{
    const dsp::MixGains gains = dsp::equalPowerMix(params[reverbMix]);
    const Section lp = filters.lowPass;
    const Section hp = filters.highPass;
    const float* dryChannels[] = {dryL, dryR};
    float* outChannels[] = {outL, outR};
    for (std::size_t c = 0; c < 2; ++c)
    {
        SectionState l = lowPassStates[c];
        SectionState h = highPassStates[c];
        const float* d = dryChannels[c];
        float* y = outChannels[c];
        for (int i = 0; i < numSamples; ++i)
        {
            const double lowPassed = processSection(y[i], lp.b0, lp.b1, lp.b2, lp.a1, lp.a2, l.s1, l.s2);
            const double filtered = processSection(lowPassed, hp.b0, hp.b1, hp.b2, hp.a1, hp.a2, h.s1, h.s2);
            y[i] = static_cast<float>(gains.dry * d[i] + gains.wet * filtered);
        }
        lowPassStates[c] = l;
        highPassStates[c] = h;
    }
}

// ---------------------------------------------------------------- tail workers

void ConvolutionReverbBlock::runRequestedWork() noexcept
{
    try
    {
        std::lock_guard lock(tailMutex);
        for (;;)
        {
            auto& flag = chunkReady[static_cast<std::size_t>(tailPosition / chunkLength)];
            if (tail == nullptr || flag.load(std::memory_order_acquire) != 0)
                return;
            const float* in[] = {tailInput[0].data() + tailPosition, tailInput[1].data() + tailPosition};
            float* out[] = {tailOutput[0].data() + tailPosition, tailOutput[1].data() + tailPosition};
            tail->process(in, 2, out, 2, chunkLength);
            flag.exchange(1, std::memory_order_acq_rel);
            chunksConvolved.fetch_add(1, relaxed);
            tailPosition = (tailPosition + chunkLength) % ringLength;
        }
    }
    catch (...)
    {
        // Nothing here is expected to throw (locking could, in theory); the
        // audio thread must then stop waiting for chunks.
        tailAlive.store(false, std::memory_order_release);
    }
}
