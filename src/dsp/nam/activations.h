#pragma once

// The activation functions of NAM models and their process-wide registry.
//
// Five stateless objects live for the whole process, registered by name
// ("Tanh", "Hardtanh", "Fasttanh", "ReLU", "Sigmoid"); models keep plain
// pointers to them. enableFastTanh switches the process to the fast tanh for
// good: the LSTM cells read the flag, and "Tanh" then names the fast object
// for models built afterwards. Both the flag and the registry entries are
// atomic, since models may be built on several threads at once.

#include "dsp/nam/namKernels.h"

#include <Eigen/Dense>

#include <string>

namespace NAMCore::activations
{

// x (2.4555075 + 2.4555075 |x| + (0.89322984 + 0.82122666 |x|) x^2)
//   / (2.4450665 + (2.4450665 + x^2) |x + 0.8146427 x |x||), in single precision,
// with x held within +-1e8 (where it is flat), so that every finite input gives
// a finite value.
float fastTanh(float x) noexcept;

class Activation
{
public:
    virtual ~Activation() = default;

    // Replaces each of the count values in place (nothing for count <= 0).
    virtual void apply(float* data, int count) const = 0;
    // Columns [firstColumn, endColumn) of the matrix, every row.
    virtual void apply(Eigen::MatrixXf& matrix, Eigen::Index firstColumn, Eigen::Index endColumn) const;
    // A block of a matrix: any first row and column, with the matrix's column stride.
    virtual void apply(Eigen::Block<Eigen::MatrixXf> block) const;
    // The whole matrix.
    virtual void apply(Eigen::MatrixXf& matrix) const;

    // The registered object for that exact name, or null. Never inserts.
    static Activation* get(std::string name);

    // Sets the fast-tanh flag, then points "Tanh" at the "Fasttanh" object.
    // Irreversible; models built before keep what they captured.
    static void enableFastTanh();
    static bool isFastTanhEnabled() noexcept;
};

// Each class applies its function through the kernels of the instruction set
// in force, every element on its own.
class KernelActivation : public Activation
{
public:
    explicit KernelActivation(kernels::Function function) : function(function) {}
    using Activation::apply;
    void apply(float* data, int count) const override;

    // What the kernels compute, for the layers that fuse it into their own loops.
    kernels::Function getFunction() const noexcept { return function; }

private:
    const kernels::Function function;
};

// The standard hyperbolic tangent.
class ActivationTanh final : public KernelActivation
{
public:
    ActivationTanh() : KernelActivation(kernels::Function::tanh) {}
};

// x clamped to [-1, 1].
class ActivationHardTanh final : public KernelActivation
{
public:
    ActivationHardTanh() : KernelActivation(kernels::Function::hardTanh) {}
};

// fastTanh above.
class ActivationFastTanh final : public KernelActivation
{
public:
    ActivationFastTanh() : KernelActivation(kernels::Function::fastTanh) {}
};

// x when x > 0, else 0.
class ActivationReLU final : public KernelActivation
{
public:
    ActivationReLU() : KernelActivation(kernels::Function::relu) {}
};

// 1 / (1 + e^-x).
class ActivationSigmoid final : public KernelActivation
{
public:
    ActivationSigmoid() : KernelActivation(kernels::Function::sigmoid) {}
};

} // namespace NAMCore::activations
