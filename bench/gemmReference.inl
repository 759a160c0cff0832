// The body of the matrix product yardstick, compiled once per instruction set
// through gemmReference_baseline.cpp, gemmReference_avx2.cpp and
// gemmReference_avx512.cpp. Eigen's namespace is renamed per variant by the
// build, so its templates are instantiated apart for each level.

#include "gemmReference.h"

#include <Eigen/Core>

namespace gemmReference::GRAVELUME_ISA_NS
{
namespace
{
void multiply(const float* a, const float* b, float* c, int m, int k, int n)
{
    using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::Map<const Matrix> ma(a, m, k), mb(b, k, n);
    Eigen::Map<Matrix> mc(c, m, n);
    mc.noalias() = ma * mb;
}
} // namespace

extern const Table table;
const Table table = {static_cast<simd::Isa>(GRAVELUME_ISA_LEVEL), multiply};

} // namespace gemmReference::GRAVELUME_ISA_NS
