#include "dsp/convolution/fftConvolver.h"

#include "dsp/convolution/convolutionKernels.h"
#include "dsp/simd/isa.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
int nextPowerOfTwo(int n)
{
    return static_cast<int>(std::bit_ceil(static_cast<unsigned>(n)));
}

// Floats per spectrum: F / 2 + 1 complex values, padded with zeros to whole
// 64-byte lines, so that every spectrum of an array stays aligned for the
// transforms and the kernels run in whole vectors.
std::size_t strideFor(int fftSize)
{
    const std::size_t floats = static_cast<std::size_t>(fftSize) + 2;
    return (floats + 15) / 16 * 16;
}

float finiteOrSilence(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

void addInto(float* target, const float* source, int count)
{
    for (int i = 0; i < count; ++i)
        target[i] += source[i];
}
} // namespace

//==============================================================================
FFTConvolver::FFTConvolver(const float* impulse, int impulseLength, int maxBlockSize)
    : blockSize(maxBlockSize >= 1 && maxBlockSize <= maxBlockSizeLimit
                    ? nextPowerOfTwo(maxBlockSize)
                    : throw std::invalid_argument("Convolver block size must be from 1 to " +
                                                  std::to_string(maxBlockSizeLimit) + ", not " +
                                                  std::to_string(maxBlockSize))),
      fftSize(blockSize > 128 ? 2 * blockSize : 4 * blockSize), partitionLength(fftSize - blockSize),
      numPartitions(impulseLength >= 0 ? impulseLength / partitionLength + 1
                                       : throw std::invalid_argument("Impulse length must not be negative")),
      numSlots(blockSize > 128 ? numPartitions : 3 * numPartitions), slotStep(numSlots / numPartitions),
      spectrumStride(strideFor(fftSize)), fft(fftSize), inputBlock(static_cast<std::size_t>(fftSize)),
      timeOutput(static_cast<std::size_t>(fftSize)), overlap(static_cast<std::size_t>(fftSize - blockSize)),
      accumulator(spectrumStride), spectrum(spectrumStride),
      slots(static_cast<std::size_t>(numSlots) * spectrumStride)
{
    // The kernels' instruction set is chosen (and logged) at its first use:
    // here, not on the audio thread.
    simd::activeIsa();
    partitionSets[0] = AlignedFloats(static_cast<std::size_t>(numPartitions) * spectrumStride);
    fillPartitions(partitionSets[0], impulse, impulseLength);
}

void FFTConvolver::fillPartitions(AlignedFloats& set, const float* impulse, int impulseLength) const
{
    // The inverse transform is unnormalised: 1 / F goes into the partitions
    // (a power of two, so the scaling itself is exact).
    const float scale = 1.0f / static_cast<float>(fftSize);
    AlignedFloats time(static_cast<std::size_t>(fftSize));
    for (int p = 0; p < numPartitions; ++p)
    {
        time.clear();
        const int start = p * partitionLength;
        const int count = std::clamp(impulseLength - start, 0, partitionLength);
        for (int i = 0; i < count; ++i)
            time[static_cast<std::size_t>(i)] = finiteOrSilence(impulse[start + i]) * scale;
        // The transform writes F + 2 floats; the padding after them stays zero.
        fft.forward(time.data(), set.data() + static_cast<std::size_t>(p) * spectrumStride);
    }
}

void FFTConvolver::reloadImpulse(const float* impulse, int impulseLength)
{
    if (partitionSets[1].size() == 0)
        for (std::size_t set = 1; set < 3; ++set)
            partitionSets[set] = AlignedFloats(partitionSets[0].size());

    // Until the first two reloads have replaced them, the slots hold set 0,
    // which processing may be using.
    int& set = newestSet.writeSlot();
    if (setsBroughtIn < 3)
        set = setsBroughtIn++;
    fillPartitions(partitionSets[static_cast<std::size_t>(set)], impulse, std::max(impulseLength, 0));
    newestSet.publish();
}

void FFTConvolver::adoptReloadedPartitions() noexcept
{
    if (newestSet.hasNewValue())
        activeSet = newestSet.read();
}

void FFTConvolver::accumulateOlderBlocks(int fromPartition, float* target) noexcept
{
    const auto& kernels = convolution::kernels::active();
    const auto stride = static_cast<std::ptrdiff_t>(spectrumStride);
    const std::size_t complexCount = spectrumStride / 2;
    // Partition p meets the input of p * step blocks ago: slot c + p * step,
    // counted modulo Q. In at most two runs of evenly spaced slots.
    int p = fromPartition;
    int index = (currentSlot + p * slotStep) % numSlots;
    while (p < numPartitions)
    {
        const int untilWrap = (numSlots - index + slotStep - 1) / slotStep;
        const int terms = std::min(numPartitions - p, untilWrap);
        kernels.multiplyAccumulate(slot(index), stride * slotStep, partition(p), stride,
                                   static_cast<std::size_t>(terms), target, complexCount);
        p += terms;
        index = (index + terms * slotStep) % numSlots;
    }
}

void FFTConvolver::readInput(const float* input, int numSamples) noexcept
{
    float* block = inputBlock.data() + position;
    for (int i = 0; i < numSamples; ++i)
        block[i] = finiteOrSilence(input[i]);
}

void FFTConvolver::finishBlock() noexcept
{
    const int b = blockSize;
    std::memset(inputBlock.data(), 0, static_cast<std::size_t>(b) * sizeof(float));
    // Overlap [B, F - B) still holds what earlier blocks add beyond the next
    // one (only when F = 4B); then the overlap moves on by one block.
    if (fftSize > 2 * b)
        addInto(timeOutput.data() + b, overlap.data() + b, fftSize - 2 * b);
    std::memcpy(overlap.data(), timeOutput.data() + b, static_cast<std::size_t>(fftSize - b) * sizeof(float));
    currentSlot = currentSlot == 0 ? numSlots - 1 : currentSlot - 1;
    position = 0;
}

void FFTConvolver::processZeroLatency(const float* input, float* output, int numSamples) noexcept
{
    const auto& kernels = convolution::kernels::active();
    const std::size_t complexCount = spectrumStride / 2;
    for (int done = 0; done < numSamples;)
    {
        const int m = std::min(numSamples - done, blockSize - position);
        const bool newBlock = position == 0;
        readInput(input + done, m);
        fft.forward(inputBlock.data(), slot(currentSlot));

        // The older blocks' share of this block's output, once per block.
        if (newBlock)
        {
            adoptReloadedPartitions();
            accumulator.clear();
            accumulateOlderBlocks(1, accumulator.data());
        }
        std::memcpy(spectrum.data(), accumulator.data(), spectrumStride * sizeof(float));
        kernels.multiplyAccumulate(slot(currentSlot), 0, partition(0), 0, 1, spectrum.data(), complexCount);
        fft.inverse(spectrum.data(), timeOutput.data());

        const float* y = timeOutput.data() + position;
        const float* o = overlap.data() + position;
        for (int j = 0; j < m; ++j)
            output[done + j] = y[j] + o[j];

        position += m;
        done += m;
        if (position == blockSize)
            finishBlock();
    }
}

void FFTConvolver::processAddedLatency(const float* input, float* output, int numSamples) noexcept
{
    for (int done = 0; done < numSamples;)
    {
        const int m = std::min(numSamples - done, blockSize - position);
        readInput(input + done, m); // before writing: output may be the input
        std::memcpy(output + done, timeOutput.data() + position, static_cast<std::size_t>(m) * sizeof(float));
        position += m;
        done += m;
        if (position < blockSize)
            continue;

        adoptReloadedPartitions();
        fft.forward(inputBlock.data(), slot(currentSlot));
        spectrum.clear();
        accumulateOlderBlocks(0, spectrum.data());
        fft.inverse(spectrum.data(), timeOutput.data());
        addInto(timeOutput.data(), overlap.data(), blockSize);
        finishBlock();
    }
}

//==============================================================================
StereoFFTConvolver::StereoFFTConvolver(const float* const* impulse, int impulseChannels, int length,
                                       int maxBlock, int maxBufferSize, int headSize, bool zero)
    : impulseLength(length), maxBlockSize(maxBlock), zeroDelay(zero)
{
    if (impulseChannels < 1 || (impulse == nullptr && length > 0))
        throw std::invalid_argument("A stereo convolver needs an impulse of at least one channel");
    if (length < 0)
        throw std::invalid_argument("Impulse length must not be negative");
    if (maxBlock < 1 || maxBlock > FFTConvolver::maxBlockSizeLimit || maxBufferSize < 1 ||
        maxBufferSize > FFTConvolver::maxBlockSizeLimit)
        throw std::invalid_argument("Convolver block sizes must be from 1 to " +
                                    std::to_string(FFTConvolver::maxBlockSizeLimit));
    if (headSize < 0 || headSize > FFTConvolver::maxBlockSizeLimit / 2)
        throw std::invalid_argument("Convolver head size out of range: " + std::to_string(headSize));

    // The heads delay by their block size in the added-latency form.
    latency = zeroDelay ? 0 : nextPowerOfTwo(maxBufferSize);

    // A tail convolver in the added-latency form delays by its block size,
    // a power of two; that delay must equal the tail's offset into the impulse
    // plus the heads' latency, or head and tail would leave a gap or overlap.
    int tailBlock = 0;
    if (headSize == 0)
        headLength = length;
    else
    {
        tailBlock = nextPowerOfTwo(headSize + latency);
        if (tailBlock > FFTConvolver::maxBlockSizeLimit)
            throw std::invalid_argument("Convolver head size and buffer size too large together");
        headLength = std::min(length, tailBlock - latency);
    }

    tailBuffer = AlignedFloats(static_cast<std::size_t>(maxBlockSize));
    for (int c = 0; c < 2; ++c)
    {
        const float* samples = channelOf(impulse, impulseChannels, c);
        heads[static_cast<std::size_t>(c)] =
            std::make_unique<FFTConvolver>(samples, headLength, maxBufferSize);
        if (headLength < length)
            tails[static_cast<std::size_t>(c)] =
                std::make_unique<FFTConvolver>(samples + headLength, length - headLength, tailBlock);
    }
}

const float* StereoFFTConvolver::channelOf(const float* const* impulse, int impulseChannels, int channel)
{
    return impulse == nullptr ? nullptr : impulse[std::min(channel, impulseChannels - 1)];
}

void StereoFFTConvolver::process(const float* const* inputs, int numInputs, float* const* outputs,
                                 int numOutputs, int numSamples) noexcept
{
    const int channels = std::min({2, numInputs, numOutputs});
    for (int done = 0; done < numSamples;)
    {
        const int m = std::min(numSamples - done, maxBlockSize);
        for (int c = 0; c < channels; ++c)
        {
            const float* in = inputs[c] + done;
            float* out = outputs[c] + done;
            FFTConvolver& head = *heads[static_cast<std::size_t>(c)];
            FFTConvolver* tail = tails[static_cast<std::size_t>(c)].get();
            // The tail reads the input before the head may overwrite it.
            if (tail != nullptr)
                tail->processAddedLatency(in, tailBuffer.data(), m);
            if (zeroDelay)
                head.processZeroLatency(in, out, m);
            else
                head.processAddedLatency(in, out, m);
            if (tail != nullptr)
                addInto(out, tailBuffer.data(), m);
        }
        done += m;
    }

    const std::size_t bytes = static_cast<std::size_t>(std::max(numSamples, 0)) * sizeof(float);
    for (int c = std::max(channels, 0); c < numOutputs; ++c)
    {
        if (channels > 0)
            std::memcpy(outputs[c], outputs[0], bytes);
        else
            std::memset(outputs[c], 0, bytes);
    }
}

void StereoFFTConvolver::reloadImpulse(const float* const* impulse, int impulseChannels, int length)
{
    if (length != impulseLength)
        throw std::invalid_argument("A reloaded impulse must keep the length of " +
                                    std::to_string(impulseLength) + " samples, not " +
                                    std::to_string(length));
    if (impulseChannels < 1 || (impulse == nullptr && length > 0))
        throw std::invalid_argument("A stereo convolver needs an impulse of at least one channel");
    for (int c = 0; c < 2; ++c)
    {
        const float* samples = channelOf(impulse, impulseChannels, c);
        heads[static_cast<std::size_t>(c)]->reloadImpulse(samples, headLength);
        if (auto& tail = tails[static_cast<std::size_t>(c)])
            tail->reloadImpulse(samples + headLength, length - headLength);
    }
}
