/*
 * Finds activation functions by name and applies them in place to runs of floats. The matrix and
 * block overloads reduce their region to pointers and counts for the virtual apply, which
 * KernelActivation passes to the kernels in force. Lookups go through one shared registry of
 * atomic pointers, and enabling the fast tanh redirects a single entry there.
 */
#include "dsp/nam/activations.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>

namespace NAMCore::activations
{
namespace
{
std::atomic<bool> fastTanhFlag{false};

// The entries are fixed once built; only the value of "Tanh" ever changes.
struct Registry
{
    // The map stores the addresses of these members, so the registry must stay where it was built.
    ActivationTanh tanh;
    ActivationHardTanh hardTanh;
    ActivationFastTanh fastTanh;
    ActivationReLU relu;
    ActivationSigmoid sigmoid;
    std::unordered_map<std::string, std::atomic<Activation*>> entries;

    Registry()
    {
        entries.emplace("Tanh", &tanh);
        entries.emplace("Hardtanh", &hardTanh);
        entries.emplace("Fasttanh", &fastTanh);
        entries.emplace("ReLU", &relu);
        entries.emplace("Sigmoid", &sigmoid);
    }
};

Registry& registry()
{
    // Never destroyed: models may outlive static destruction order.
    static Registry* instance = new Registry();
    return *instance;
}

// Filled during static initialisation, before any model exists.
[[maybe_unused]] const Registry& filledAtStart = registry();
} // namespace

float fastTanh(float input) noexcept
{
    // Held where the function is flat, before x^4 overflows (see vectorMath.h).
    const float x = std::clamp(input, -1e8f, 1e8f);
    const float ax = std::fabs(x);
    // At the bound x2 is 1e16 and the largest products stay near 1e32, within a float's range. The
    // quotient there tends to 0.82122666 / 0.8146427, about 1.008, so results can slightly exceed
    // 1.
    const float x2 = x * x;
    return x * (2.4555075f + 2.4555075f * ax + (0.89322984f + 0.82122666f * ax) * x2) /
           (2.4450665f + (2.4450665f + x2) * std::fabs(x + 0.8146427f * x * ax));
}

void Activation::apply(Eigen::MatrixXf& matrix, Eigen::Index firstColumn, Eigen::Index endColumn) const
{
    // Columns lie one after the other in memory, so a range is one run: with 4 rows, columns [2,
    // 5) are 12 values from offset 8.
    if (endColumn > firstColumn)
        apply(matrix.data() + firstColumn * matrix.rows(), static_cast<int>(matrix.rows() * (endColumn - firstColumn)));
}

void Activation::apply(Eigen::Block<Eigen::MatrixXf> block) const
{
    // Only a block as tall as the column stride has no gaps; otherwise each column goes
    // separately, leaving the rows outside the block untouched.
    if (block.rows() == block.outerStride())
    {
        apply(block.data(), static_cast<int>(block.rows() * block.cols()));
        return;
    }
    for (Eigen::Index column = 0; column < block.cols(); ++column)
        apply(block.data() + column * block.outerStride(), static_cast<int>(block.rows()));
}

void Activation::apply(Eigen::MatrixXf& matrix) const
{
    apply(matrix.data(), static_cast<int>(matrix.size()));
}

Activation* Activation::get(std::string name)
{
    // The map's structure is fixed after construction, so concurrent lookups need no lock.
    auto& entries = registry().entries;
    const auto found = entries.find(name);
    return found == entries.end() ? nullptr : found->second.load(std::memory_order_acquire);
}

void Activation::enableFastTanh()
{
    // The flag goes first: a thread that then loads the fast object from "Tanh" also sees the flag
    // set.
    fastTanhFlag.store(true, std::memory_order_release);
    auto& r = registry();
    r.entries.at("Tanh").store(&r.fastTanh, std::memory_order_release);
}

bool Activation::isFastTanhEnabled() noexcept
{
    return fastTanhFlag.load(std::memory_order_acquire);
}

void KernelActivation::apply(float* data, int count) const
{
    // A negative count would become a huge size in the cast.
    if (count > 0)
        kernels::active().activate(function, data, static_cast<std::size_t>(count));
}

} // namespace NAMCore::activations
