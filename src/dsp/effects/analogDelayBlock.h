#pragma once

// A bucket-brigade delay model. The mono sum (plus the feedback) is
// compressed, band-limited by an anti-aliasing low-pass and clocked into a
// line of 8192 buckets; the clock rate sets the delay (8192 buckets in "time"
// seconds, swept by the sine LFO), so a longer time clocks slower and each
// bucket's sample is held longer. What leaves the line is softly saturated,
// low-passed again by a reconstruction filter at 1.3 x "filter" and expanded
// back to its level. Each repeat is therefore darker and slightly driven;
// the expander's 0.5 tanh keeps the loop bounded at any feedback.
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread. Number parameters are atomics read once per call; a "filter" change
// designs new coefficients on the committing thread and hands them over
// through triple buffers (the all-pole pair together, the two biquads each
// gliding). prepare makes a new, silent bucket line and envelopes and never
// runs with process; until the first prepare the wet path is silent. The LFO
// phase, the smoothed time and the filter states survive a prepare.

#include "core/tripleBuffer.h"
#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/filters/biquad.h"
#include "dsp/filters/butterworth.h"
#include "dsp/primitives/sineLfo.h"
#include "dsp/primitives/smoothedValue.h"

#include <cstdint>
#include <string>
#include <vector>

class AnalogDelayBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    static constexpr std::int32_t bucketCount = 8192;

    AnalogDelayBlock();

    // "time" (s, 0.02 ... 1), "feedback" (0 ... 1), "filter" (Hz, 1000 ... 5000),
    // "modDepth" (s, 0 ... 0.005), "modRate" (Hz, 0 ... 5), "mix" (0 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    struct AllPolePair
    {
        FourPoleCoefficients antiAliasing;
        FourPoleCoefficients reconstruction;
    };

    // A level follower: moves by 0.001 of the difference per sample.
    struct Envelope
    {
        float value = 0.0f;
        float follow = 0.001f;
        void track(float level) { value += (level - value) * follow; }
    };

    // Committing thread (setParam, prepare): the four filters at the prepared rate.
    void designFilters();
    // Audio thread: one sample of the mono sum through the model.
    float processSample(float mono, float lfoSine, float time, float depth, float fs);
    // One step of the bucket clock for this sample: moves E buckets' worth of
    // the input j into the line (interpolated across the sample) and the
    // line's output into the hold.
    void clockBuckets(float j, float stepsPerSample);
    void restartIfNotFinite();

    dsp::NumberParams<6> params;
    float preparedRate = 0.0f; // written by prepare only
    qdx::core::TripleBuffer<AllPolePair> pendingAllPole;

    // Audio thread (and prepare).
    std::vector<float> buckets; // bucketCount samples once prepared
    std::int32_t bucketIndex = 0;
    float clock = 0.0f;         // fraction of a bucket step carried into the next sample
    float heldOutput = 0.0f;    // the line's output, held between steps
    float previousInput = 0.0f; // j of the previous sample
    Envelope compressor;
    Envelope expander;
    FourPoleLowPass antiAliasing;
    FourPoleLowPass reconstruction;
    SmoothedBiquad antiAliasingBiquad;
    SmoothedBiquad reconstructionBiquad;
    float dc = 0.0f; // the input's DC, tracked at 10 Hz
    float dcCoefficient = 0.0f;
    float feedbackSignal = 0.0f;
    dsp::SineLfo lfo;
    dsp::SmoothedValue smoothedTime{0.35f, 0.001f};
};
