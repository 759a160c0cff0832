// Model documents can be written by anyone: every shape below must be refused
// with its error before anything is allocated (the tests run under
// AddressSanitizer, which would report an out-of-bounds access, and a
// gigabyte allocation would fail or take seconds).

#include "dsp/nam/convNet.h"
#include "dsp/nam/linear.h"
#include "dsp/nam/lstm.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hostileShapesTest
{
namespace
{
struct HostileShape
{
    const char* what;
    std::function<std::unique_ptr<NAMCore::DSP>()> build;
    const char* error; // the start of the message
};

std::vector<float> zeros(std::size_t n)
{
    return std::vector<float>(n, 0.0f);
}

using NAMCore::Linear;
using NAMCore::convnet::ConvNet;
using NAMCore::lstm::LSTM;

// Wraps a constructor call so that it runs when build is called, inside the test's try block;
// called directly, it would throw while the table below is initialised. The arguments are captured
// by copy, so temporaries such as zeros(3) live on in the function.
template <typename T, typename... Args>
std::function<std::unique_ptr<NAMCore::DSP>()> make(Args... args)
{
    return [=] { return std::unique_ptr<NAMCore::DSP>(new T(-18.0, args..., -1.0)); };
}

// These are the starts of messages, so a case that expects shape accepts whichever shape rule the
// constructor names after it.
const char* const shape = "Invalid model shape: ";
const char* const tooLarge = "Model too large: its buffers would take more than 512 MiB";
const char* const linearCount = "Params vector does not match expected size based on architecture parameters";
const char* const convCount = "ConvNet weights do not match the architecture: expected ";
const char* const lstmCount = "LSTM weights do not match the architecture: expected at least ";
// Has to stay above shapes, which copies it: objects in one file are initialised in the order they
// are written.
const nlohmann::json none = nullptr;

// The weight counts let a case reach the check it names. A ConvNet with 2 channels and dilations 1
// and 2 takes 19 weights, so 18 and 20 are both refused. The three dilations of 2^30 come with the
// 11 weights that fit, and their sum, 3221225472, exceeds an int. The Linear of 5000000 taps has
// its weights too, but a history of 32 x 5000000 floats is about 610 MiB. The LSTM with 2 hidden
// units takes 24 + 8 + 4 + 2 + 1 = 39 values and gets 38.
const HostileShape shapes[] = {
    {"Linear: negative receptive field", make<Linear>(-1, false, zeros(0)), shape},
    {"Linear: huge receptive field, few weights", make<Linear>(INT_MAX, true, zeros(4)), linearCount},
    {"Linear: receptive field one more than the weights", make<Linear>(4, false, zeros(3)), linearCount},
    {"Linear: history beyond the bound", make<Linear>(5'000'000, false, zeros(5'000'000)), tooLarge},

    {"ConvNet: zero channels", make<ConvNet>(0, std::vector<int>{1}, false, std::string("Tanh"), zeros(3)), shape},
    {"ConvNet: negative channels", make<ConvNet>(-4, std::vector<int>{1}, false, std::string("Tanh"), zeros(3)),
     shape},
    {"ConvNet: no dilations", make<ConvNet>(2, std::vector<int>{}, false, std::string("Tanh"), zeros(3)), shape},
    {"ConvNet: negative dilation", make<ConvNet>(2, std::vector<int>{1, -2}, false, std::string("Tanh"), zeros(20)),
     shape},
    {"ConvNet: unknown activation", make<ConvNet>(1, std::vector<int>{1}, false, std::string("tanh"), zeros(5)),
     "Unknown activation: tanh"},
    {"ConvNet: one weight short", make<ConvNet>(2, std::vector<int>{1, 2}, false, std::string("Tanh"), zeros(18)),
     convCount},
    {"ConvNet: one weight over", make<ConvNet>(2, std::vector<int>{1, 2}, false, std::string("Tanh"), zeros(20)),
     convCount},
    {"ConvNet: channels whose square overflows 32 bits",
     make<ConvNet>(INT_MAX, std::vector<int>{1, 1}, true, std::string("Tanh"), zeros(10)), convCount},
    {"ConvNet: huge dilation", make<ConvNet>(1, std::vector<int>{100'000'000}, false, std::string("Tanh"), zeros(5)),
     tooLarge},
    {"ConvNet: dilations adding up beyond 32 bits",
     make<ConvNet>(1, std::vector<int>{1 << 30, 1 << 30, 1 << 30}, false, std::string("Tanh"), zeros(11)), shape},

    {"LSTM: negative layers", make<LSTM>(-1, 1, 4, zeros(100), none), shape},
    {"LSTM: zero hidden units", make<LSTM>(1, 1, 0, zeros(100), none), shape},
    {"LSTM: zero inputs", make<LSTM>(1, 0, 4, zeros(100), none), shape},
    {"LSTM: hidden size whose products overflow 64 bits", make<LSTM>(2, 1, INT_MAX, zeros(100), none), tooLarge},
    {"LSTM: huge layer count", make<LSTM>(INT_MAX, 1, 1, zeros(100), none), lstmCount},
    {"LSTM: one weight short", make<LSTM>(1, 1, 2, zeros(2 * 4 * 3 + 8 + 4 + 2 + 1 - 1), none), lstmCount},
};
} // namespace

TEST(NamHostileShapes, EveryShapeIsRefusedWithItsError)
{
    for (const auto& s : shapes)
    {
        try
        {
            auto model = s.build();
            ADD_FAILURE() << s.what << ": accepted";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(std::string(e.what()).rfind(s.error, 0), 0u) << s.what << ": " << e.what();
        }
    }
}

TEST(NamHostileShapes, ABlockBeyondTheBoundIsRefusedWhenPrepared)
{
    const std::vector<int> dilations = {4096};
    // weightCount gives the number that fits, so construction succeeds and the refusals below come
    // from prepare.
    ConvNet model(-18.0, 64, dilations, false, "Tanh", zeros(ConvNet::weightCount(64, dilations, false)), -1.0);
    // 32 x INT_MAX floats would be about 256 GiB. length_error is not a runtime_error, so the two
    // refusals can be told apart by type.
    EXPECT_THROW(model.prepare(INT_MAX), std::length_error);
    EXPECT_THROW(model.prepare(-1), std::runtime_error);
    model.prepare(256); // still usable: the history of 32 receptive fields suffices
    // A block of 256 needs 32 x 256 + 4096 = 12288 values, fewer than the 131072 already there,
    // and the refused calls must not have changed that length.
    EXPECT_EQ(model.getHistory().size(), 32u * 4096u);
}

} // namespace hostileShapesTest
