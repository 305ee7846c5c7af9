/*
 * Builds the list of operator candidates, each an operator with its dispatch, storage requirements
 * and expansion rule, for a given number of tiles. default_operator_candidates derives the active
 * tile counts, builds a catalogue for each through operator_candidates_for_tile_count and merges
 * them. Within one count, concrete templates come from the grid GEMMs, the plain GEMMs and the
 * element-wise operators, are stripped of duplicates, and are followed by one parallel GEMM family
 * entry. Both GEMM builders only choose layouts and leave the operand contract to gemm_plan. Order
 * matters throughout, because duplicate removal keeps the earliest entry.
 */
#include "zel_codegen/mid/catalogue.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"

namespace zel_codegen::mid::catalogue {

using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorFormat;
using zel_codegen::mid::operator_::AccumulationPrecision;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperandRequirement;
using zel_codegen::mid::operator_::OperatorDispatch;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::Padding;
using layout::TensorAxis;
using layout::TensorTiling;
using operator_::GemmDistribution;
using operator_::GemmOrientation;
using operator_::LocalOperandStaging;
using operator_::MemoryOperand;
using operator_::OperandMaterialization;
using operator_::OutputAliasing;
using operator_::StorageRequirements;
using operator_::TileKernelSpec;

constexpr std::uint32_t kPointwiseAlignment = 8;
constexpr std::uint32_t kGemmAlignment = 32;

// The second-to-last axis split into T partitions of single rows.
AxisTiling rows_tiling(std::uint16_t tile_count) {
  return AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tile_count});
}

// The last axis whole, in zero-padded blocks of 64.
AxisTiling column_tiling_64() {
  return AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 64, .padding = Padding::Zero});
}

Layout make_layout(ElementOrder order, MemoryClass memory_class, TensorTiling::AxisTilings axes,
                   std::uint16_t tile_count, std::uint16_t replicas) {
  return Layout{std::move(order), TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

ElementOrder block_major_matrix(std::uint16_t row_block) {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, 16}}}};
}

Precision f16() {
  return Precision{Precision::F16{}};
}
Precision f32() {
  return Precision{Precision::F32{}};
}
bool is_f32(const Precision& precision) {
  return precision.is<Precision::F32>();
}
bool is_f16(const Precision& precision) {
  return precision.is<Precision::F16>();
}

// Baseline demand on an operand: direct staging and complete materialization. gemm_plan then
// overrides the access tail and materialization of one input, and append_grid_gemms overrides the
// staging in some copies.
OperandRequirement requirement(TensorFormat format, std::uint32_t alignment) {
  return OperandRequirement{std::move(format), alignment, 0, LocalOperandStaging::Direct,
                            OperandMaterialization::Complete};
}

// Accumulation follows the multiply precision: F32 accumulates in F32, and whatever else is passed
// accumulates in F16.
MidOperator gemm_operator(const Precision& precision) {
  return MidOperator{
      MidOperator::Gemm{graph::GemmOptions{false, false}, precision,
                        is_f32(precision) ? AccumulationPrecision::F32 : AccumulationPrecision::F16}};
}

// The Normal orientation chosen here is what makes gemm_plan treat input 0 as the streamed
// operand. Only the output column block varies between callers.
OperatorDispatch output_stationary(std::uint32_t output_column_block) {
  return OperatorDispatch{
      OperatorDispatch::BlockedGemm{64, output_column_block, GemmOrientation::Normal,
                                    GemmDistribution{GemmDistribution::OutputStationary{}}}};
}

// Appends `candidate` unless an equal one is already listed; the first occurrence keeps its place. Hash
// buckets keep this linear in the catalogue size (over a thousand entries for 1472 tiles).
class UniqueList {
 public:
  // The map stores positions in `list`, not the values, so each call on one instance must pass the
  // same vector, and its entries must not be removed, reordered or changed in between. Values that
  // compare equal must also hash equal, or duplicates get through.
  template <class T>
  void push(std::vector<T>& list, T candidate) {
    zel_platform::FastHasher hasher;
    zel_platform::hash_append(hasher, candidate);
    const std::uint64_t key = hasher.finish();
    const auto [first, last] = seen_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // A matching hash is only a hint. Equality decides, so two different candidates that collide
      // are both kept.
      if (list[it->second] == candidate) return;
    }
    // Recorded before the append, while size() is still the index that the new entry is about to
    // take.
    seen_.emplace(key, list.size());
    list.push_back(std::move(candidate));
  }

 private:
  std::unordered_multimap<std::uint64_t, std::size_t> seen_;
};

// Walks every factorisation q * d = T, with q row partitions and d column partitions. A grid
// yields 8 templates for q = 1, 15 for q = 2 or an odd q from 3 up, and 17 for a larger even q.
// For T = 6 the grids 1x6, 2x3, 3x2 and 6x1 give 8 + 15 + 15 + 17 = 55. A tile count of 0 adds
// nothing.
void append_grid_gemms(std::uint16_t tile_count, std::vector<ConcreteOperatorCandidate>& out) {
  struct Variant {
    Precision precision;
    // Ends up as access_tail_bytes of the streamed input in gemm_plan; the variants below pair 16
    // with F16 and 32 with F32.
    std::uint32_t access_tail;
    AmpWeightPlacement placement;
  };
  for (std::uint32_t d = tile_count; d >= 1; --d) {
    if (tile_count % d != 0) continue;
    const auto columns = static_cast<std::uint16_t>(d);
    const auto q = static_cast<std::uint16_t>(tile_count / d);
    std::vector<Variant> variants{{f16(), 16, {1, false}}, {f16(), 16, {1, true}}, {f32(), 32, {1, false}}};
    // With q = 1 these placements would only repeat the three unsplit ones above.
    if (q >= 2) {
      variants.push_back({f16(), 16, {q, false}});
      variants.push_back({f16(), 16, {q, true}});
      variants.push_back({f32(), 32, {q, false}});
      // Splitting the inner axis in two needs an even q so that q / 2 replicas fill the grid
      // exactly. q = 2 is left out because {q, true} already covers it.
      if (q != 2 && q % 2 == 0) variants.push_back({f16(), 16, {2, true}});
    }
    // The trailing 0 selects row-major numbering, so neighbouring columns are one tile apart and
    // neighbouring rows are d tiles apart.
    const GemmGrid grid{tile_count, q, columns, 0};
    for (const Variant& variant : variants) {
      const bool half = is_f16(variant.precision);
      std::vector<std::uint32_t> blocks{64};
      if (half) {
        blocks.push_back(128);
        // The narrow block of 32 is tried only for unsplit interleaved weights, giving that
        // variant three blocks where the other F16 variants have two.
        if (variant.placement == AmpWeightPlacement{1, true}) blocks.push_back(32);
      }
      for (const std::uint32_t block : blocks) {
        ConcreteOperatorCandidate candidate = amp_grid_gemm_operator_candidate(
            variant.precision, 64, variant.access_tail, block, grid, variant.placement);
        // F16 weights outside interleaved memory are listed twice, differing only in how input 1
        // is staged. The copy has to be taken before the original is moved into the list.
        if (half && !variant.placement.interleaved) {
          ConcreteOperatorCandidate remote = candidate;
          remote.plan.requirements.inputs.at(1).local_staging = LocalOperandStaging::MatchRemote;
          out.push_back(std::move(candidate));
          out.push_back(std::move(remote));
        } else {
          out.push_back(std::move(candidate));
        }
      }
    }
  }
}

// Takes the candidate by value, so a shared template such as add_rows can be specialised
// repeatedly without being altered. Leaving out `aliasing` keeps whatever the candidate already
// allows.
ConcreteOperatorCandidate with_expansion(ConcreteOperatorCandidate candidate, CandidateExpansion expansion,
                                         std::optional<OutputAliasing> aliasing = std::nullopt) {
  candidate.expansion = std::move(expansion);
  if (aliasing) candidate.plan.requirements.output_aliasing = std::move(*aliasing);
  return candidate;
}

// Adds nine F16 templates: four Add, two LayerNorm, two Gelu and one attention. The reserve in
// operator_candidates_for_tile_count counts on that number, so adjust it there when adding more.
void append_element_wise(std::uint16_t tile_count, std::vector<ConcreteOperatorCandidate>& out) {
  const TensorFormat row{f16(),
                         make_layout(ElementOrder{ElementOrder::RowMajor{}}, MemoryClass::Zel21Standard,
                                     {rows_tiling(tile_count)}, tile_count, 1)};
  const MidOperator add{MidOperator::Add{}};
  const MidOperator layer_norm{MidOperator::LayerNorm{}};
  const OutputAliasing alias_both{OutputAliasing::MayAliasInputs{{0, 1}}};
  // Both templates leave the constructor with a fresh output and a Fixed expansion; the variants
  // below override only what differs.
  const ConcreteOperatorCandidate add_rows = pointwise_operator_candidate<2>(add, {row, row}, row);
  const ConcreteOperatorCandidate layer_norm_rows =
      pointwise_operator_candidate<3>(layer_norm, {row, row, row}, row);

  out.push_back(with_expansion(add_rows, CandidateExpansion{CandidateExpansion::FollowInput{0}}, alias_both));
  out.push_back(with_expansion(add_rows, CandidateExpansion{CandidateExpansion::FollowInput{1}}, alias_both));
  out.push_back(
      with_expansion(add_rows, CandidateExpansion{CandidateExpansion::PointwiseGrid{}}, alias_both));
  out.push_back(with_expansion(layer_norm_rows, CandidateExpansion{CandidateExpansion::LayerNormGrid{}}));

  const TensorFormat amp_rows{f16(),
                              make_layout(ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Interleaved,
                                          {rows_tiling(tile_count), column_tiling_64()}, tile_count, 1)};
  // Attention operands are split along the third-to-last axis, and the tiling lists no
  // partitioning for the last two.
  const TensorFormat heads{
      f16(), make_layout(ElementOrder{ElementOrder::RowMajor{}}, MemoryClass::Zel21Standard,
                         {AxisTiling::simple({.axis = TensorAxis::from_end(3), .partitions = tile_count})},
                         tile_count, 1)};
  // Accumulates in F32 although its operands are F16. default_dispatch copies both the options and
  // this setting into the tile kernel spec.
  const MidOperator attention{MidOperator::FlashAttention{
      graph::AttentionOptions{false, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}},
      AccumulationPrecision::F32}};

  // Pushed unchanged, this is the Fixed counterpart of the LayerNormGrid variant above.
  out.push_back(layer_norm_rows);
  out.push_back(format_preserving_unary_candidate(MidOperator{MidOperator::Gelu{}}, amp_rows));
  out.push_back(format_preserving_unary_candidate(MidOperator{MidOperator::Gelu{}}, row));
  out.push_back(with_expansion(add_rows, CandidateExpansion{CandidateExpansion::Fixed{}}, alias_both));
  out.push_back(pointwise_operator_candidate<3>(attention, {heads, heads, heads}, heads));
}

}  // namespace

// Fills in the defaults for an operator without special storage needs: a dispatch derived from the
// operator, a fresh output, no distinct-element groups and a Fixed expansion. Callers loosen these
// afterwards. The operator is copied into the plan rather than moved, so default_dispatch still
// reads an intact value.
ConcreteOperatorCandidate::ConcreteOperatorCandidate(MidOperator operator_,
                                                     std::span<const OperandRequirement> inputs,
                                                     OperandRequirement output)
    : plan{operator_, default_dispatch(operator_),
           StorageRequirements{std::vector<OperandRequirement>(inputs.begin(), inputs.end()),
                               std::move(output),
                               OutputAliasing{OutputAliasing::Fresh{}},
                               {}},
           std::nullopt},
      expansion{CandidateExpansion::Fixed{}} {}

// Picks the dispatch from the operator's type alone. An operator without a branch of its own falls
// through to View, so a new one that computes something needs a branch here.
OperatorDispatch default_dispatch(const MidOperator& operator_) {
  return std::visit(
      [](const auto& op) -> OperatorDispatch {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, MidOperator::Gemm>) {
          // A GEMM built through the generic constructor gets output column blocks of 64; the GEMM
          // builders bypass this and pass their own dispatch to gemm_plan.
          return output_stationary(64);
        } else if constexpr (std::is_same_v<Op, MidOperator::Gelu>) {
          return OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}};
        } else if constexpr (std::is_same_v<Op, MidOperator::LayerNorm>) {
          return OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::LayerNorm{}}}};
        } else if constexpr (std::is_same_v<Op, MidOperator::Add>) {
          return OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Add{}}}};
        } else if constexpr (std::is_same_v<Op, MidOperator::FlashAttention>) {
          return OperatorDispatch{OperatorDispatch::Pointwise{
              TileKernelSpec{TileKernelSpec::FlashAttention{op.options, op.accumulate}}}};
        } else {
          return OperatorDispatch{OperatorDispatch::View{}};
        }
      },
      operator_.value);
}

// Lists the full count first, then the powers of two below it in descending order. For 1472 that
// is 1472, 1024, 512 and so on down to 1, twelve counts in all. Zero yields the single entry 0, so
// the result is not empty.
std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t n) {
  if (n == 0) return {0};
  std::vector<std::uint16_t> counts{n};
  std::uint32_t power = 1;
  while (power * 2 <= n && power < 32768) power *= 2;
  // Halving 1 gives 0, which ends the loop.
  for (; power >= 1; power /= 2) {
    // When n is itself a power of two it already heads the list; 64 gives 64, 32, 16, 8, 4, 2, 1.
    if (power != n) counts.push_back(static_cast<std::uint16_t>(power));
  }
  return counts;
}

// Finds smaller tile counts that a tensor extent divides evenly, by rounding the total down to a
// multiple of each extent. With 1472 tiles, extent 100 gives 1472 - 72 = 1400. Extent 64 divides
// 1472 exactly, and the full count is left out of the result. The result can be empty.
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          std::span<const graph::TensorShape> shapes) {
  const std::uint32_t total = tile_count;
  // Half the total, rounded up: 737 for 1473.
  const std::uint32_t half = total - total / 2;
  std::vector<std::uint16_t> counts;
  for (const graph::TensorShape& shape : shapes) {
    for (const std::uint32_t extent : shape.dims) {
      // An extent of 1 would only lead back to the full count, and one above the total would round
      // down to 0.
      if (extent > 65535 || extent <= 1 || extent > total) continue;
      const std::uint32_t multiple = total - total % extent;
      if (half <= multiple && multiple < total) counts.push_back(static_cast<std::uint16_t>(multiple));
    }
  }
  // std::unique removes only neighbouring repeats, so the sort must come first. Extents 100 and
  // 200 both give 1400 for 1472 tiles and collapse into one entry here.
  std::sort(counts.begin(), counts.end(), std::greater<>());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  // At most 17 grid templates per divisor, 3 plain GEMMs and 9 element-wise templates.
  std::size_t divisors = 0;
  for (std::uint32_t d = 1; d <= tile_count; ++d) divisors += tile_count % d == 0 ? 1 : 0;
  std::vector<ConcreteOperatorCandidate> templates;
  // The 12 is the 3 plain GEMMs plus the 9 element-wise templates. 1472 has 14 divisors, so the
  // bound there is 17 * 14 + 12 = 250.
  templates.reserve(17 * divisors + 12);
  append_grid_gemms(tile_count, templates);
  for (const std::uint32_t block : {64u, 128u}) {
    templates.push_back(amp_gemm_operator_candidate(f16(), 64, 16, block, tile_count));
  }
  templates.push_back(amp_gemm_operator_candidate(f32(), 64, 32, 64, tile_count));
  append_element_wise(tile_count, templates);

  std::vector<ConcreteOperatorCandidate> unique;
  unique.reserve(templates.size());
  UniqueList seen;
  // Moves each template out, so `templates` holds only spent values from here on.
  for (ConcreteOperatorCandidate& candidate : templates) seen.push(unique, std::move(candidate));

  std::vector<OperatorCandidate> catalogue;
  catalogue.reserve(unique.size() + 1);
  for (ConcreteOperatorCandidate& candidate : unique) {
    catalogue.push_back(OperatorCandidate{OperatorCandidate::Concrete{std::move(candidate)}});
  }
  // The family entry is added once, after all concrete candidates, and accounts for the extra slot
  // reserved above. It describes F16 GEMMs only.
  catalogue.push_back(OperatorCandidate{OperatorCandidate::ParallelGemmFamily{
      graph::GemmOptions{false, false}, f16(), tile_count, AccumulationPrecision::F16}});
  return catalogue;
}

// Duplicates are removed again here, because the earlier pass only compares candidates within one
// tile count. Parts are merged in the order of candidate_active_tile_counts, so entries for the
// full count come first.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  std::vector<std::vector<OperatorCandidate>> parts;
  std::size_t total = 0;
  for (const std::uint16_t count : candidate_active_tile_counts(tile_count)) {
    // The parts are collected before merging so that the final vector can be reserved once;
    // `total` is an upper bound, as duplicates are still included.
    parts.push_back(operator_candidates_for_tile_count(count));
    total += parts.back().size();
  }
  std::vector<OperatorCandidate> catalogue;
  catalogue.reserve(total);
  UniqueList seen;
  for (std::vector<OperatorCandidate>& part : parts) {
    for (OperatorCandidate& candidate : part) seen.push(catalogue, std::move(candidate));
  }
  return catalogue;
}

// Plain GEMM over T tiles: the left operand and the output are split by rows and the right operand
// by columns, each into T partitions with a single replica. `output_column_block` reaches only the
// dispatch; the column blocks of the right and output layouts stay at 64.
ConcreteOperatorCandidate amp_gemm_operator_candidate(const Precision& precision, std::uint16_t inner_block,
                                                      std::uint32_t access_tail,
                                                      std::uint32_t output_column_block,
                                                      std::uint16_t tile_count) {
  const std::uint32_t inner = inner_block;
  Layout left = make_layout(
      ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Standard,
      {rows_tiling(tile_count),
       AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = inner, .padding = Padding::Zero})},
      tile_count, 1);
  Layout right = make_layout(
      block_major_matrix(inner_block), MemoryClass::Zel21Standard,
      {AxisTiling::simple({.axis = TensorAxis::from_end(1),
                           .partitions = tile_count,
                           .block_size = 64,
                           .padding = Padding::Zero,
                           .tile_stride = 1}),
       AxisTiling::simple({.axis = TensorAxis::from_end(2), .block_size = inner, .padding = Padding::Zero})},
      tile_count, 1);
  // An F16 result is stored in the same element order as the left operand, while F32 uses the
  // separate output order.
  Layout output = make_layout(ElementOrder::amp(is_f16(precision) ? AmpOrder::Left : AmpOrder::Output),
                              MemoryClass::Zel21Interleaved, {rows_tiling(tile_count), column_tiling_64()},
                              tile_count, 1);
  return gemm_plan(gemm_operator(precision), std::move(left), std::move(right), std::move(output),
                   access_tail, output_stationary(output_column_block));
}

// GEMM on a grid of q rows by d columns. Each operand is split along one grid direction and
// replicated along the other: with 12 tiles, q = 3 and d = 4, the left operand has 3 row
// partitions in 4 replicas and unsplit weights have 4 column partitions in 3 replicas.
ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(
    const Precision& precision, std::uint16_t inner_block, std::uint32_t access_tail,
    std::uint32_t output_column_block, const GemmGrid& grid, const AmpWeightPlacement& placement) {
  // The split placement below divides q by this value, so zero has to be stopped here.
  ZEL_ENSURE(placement.inner_partitions >= 1, "weight placement needs at least one inner partition");
  const std::uint16_t tiles = grid.tile_count;
  const std::uint16_t q = grid.row_partitions;
  const std::uint16_t d = grid.column_partitions;
  // Only the lowest bit counts, so a value of 2 still means row-major.
  const bool column_major = (grid.column_major & 1) != 0;
  const std::uint32_t inner = inner_block;

  std::optional<std::uint16_t> row_stride;
  // In a row-major 3x4 grid the row partitions start at tiles 0, 4 and 8, hence a stride of d;
  // column-major numbering puts them side by side. A single-column grid leaves the stride unset,
  // which makes the left layout equal to that of amp_gemm_operator_candidate for the same inner
  // block.
  if (!(q == tiles && d == 1)) row_stride = column_major ? std::uint16_t{1} : d;
  Layout left = make_layout(
      ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Standard,
      {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = q, .tile_stride = row_stride}),
       AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = inner, .padding = Padding::Zero})},
      tiles, d);

  Layout right;
  // Each column partition carries the whole inner axis and is repeated for all q rows.
  if (placement.inner_partitions == 1 && !placement.interleaved) {
    right = make_layout(
        block_major_matrix(inner_block), MemoryClass::Zel21Standard,
        {AxisTiling::simple({.axis = TensorAxis::from_end(2), .block_size = inner, .padding = Padding::Zero}),
         AxisTiling::simple({.axis = TensorAxis::from_end(1),
                             .partitions = d,
                             .block_size = output_column_block,
                             .padding = Padding::Zero,
                             .tile_stride = column_major ? q : std::uint16_t{1}})},
        tiles, q);
  } else {
    const std::uint16_t s = placement.inner_partitions;
    // Splitting the inner axis into s parts leaves room for q / s copies. With d = 2, q = 6 and s
    // = 2 there are 3 replicas on 2 * 2 * 3 = 12 tiles; with q = 5 the division drops a remainder,
    // leaving 2 replicas on 8 of the 10 tiles.
    const auto replicas = static_cast<std::uint16_t>(q / s);
    // The weight grid may use fewer tiles than T when s does not divide q; 0 marks a product beyond 16 bits.
    std::uint16_t weight_tiles = 0;
    // Multiplied in two checked steps, so an overflow in either one leaves the tile count at 0
    // rather than a wrapped value.
    if (const auto partial = zel_platform::checked_mul<std::uint16_t>(d, s)) {
      weight_tiles = zel_platform::checked_mul<std::uint16_t>(*partial, replicas).value_or(0);
    }
    right = make_layout(block_major_matrix(inner_block),
                        placement.interleaved ? MemoryClass::Zel21Interleaved : MemoryClass::Zel21Standard,
                        {AxisTiling::simple({.axis = TensorAxis::from_end(1),
                                             .partitions = d,
                                             .block_size = output_column_block,
                                             .padding = Padding::Zero,
                                             .tile_stride = 1}),
                         AxisTiling::simple({.axis = TensorAxis::from_end(2),
                                             .partitions = s,
                                             .block_size = inner,
                                             .padding = Padding::Zero})},
                        weight_tiles, replicas);
  }

  Layout output = Layout::amp_output_grid(output_column_block, tiles, q, d, column_major);
  // Must follow the call above, since it replaces the element order that amp_output_grid set; F32
  // keeps that order.
  if (is_f16(precision)) output.order = ElementOrder::amp(AmpOrder::Left);
  return gemm_plan(gemm_operator(precision), std::move(left), std::move(right), std::move(output),
                   access_tail, output_stationary(output_column_block));
}

// Applies the storage contract shared by all GEMM candidates. The operator must hold a Gemm and
// the dispatch a BlockedGemm; other combinations end in unreachable(). The orientation decides
// which input is streamed: 0 for Normal, 1 otherwise.
ConcreteOperatorCandidate gemm_plan(const MidOperator& operator_, Layout left, Layout right, Layout output,
                                    std::uint32_t access_tail, const OperatorDispatch& dispatch) {
  const auto* gemm = operator_.get_if<MidOperator::Gemm>();
  if (gemm == nullptr) zel_platform::unreachable("GEMM operand contract requires a GEMM operator");
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr) zel_platform::unreachable("GEMM operand contract requires a GEMM dispatch");

  // Built in place: the grid search makes tens of thousands of these per operation, so every operand vector
  // is allocated once at its final size and the layouts are moved, never copied.
  const std::uint16_t streamed = blocked->orientation == GemmOrientation::Normal ? 0 : 1;
  OperatorPlan plan{
      operator_, dispatch,
      StorageRequirements{{},
                          requirement(TensorFormat{is_f32(gemm->multiply) ? f32() : f16(), std::move(output)},
                                      kGemmAlignment),
                          OutputAliasing{OutputAliasing::Fresh{}},
                          {}},
      std::nullopt};
  std::vector<OperandRequirement>& inputs = plan.requirements.inputs;
  inputs.reserve(2);
  inputs.push_back(requirement(TensorFormat{gemm->multiply, std::move(left)}, kGemmAlignment));
  inputs.push_back(requirement(TensorFormat{gemm->multiply, std::move(right)}, kGemmAlignment));
  // Only the streamed input gets the access tail and is materialized slice by slice; the other
  // keeps the baseline from requirement(). Both inputs must already be in the vector, as this
  // indexes into it.
  inputs[streamed].access_tail_bytes = access_tail;
  inputs[streamed].materialization = OperandMaterialization::DispatchSlices;
  std::vector<MemoryOperand> distinct;
  distinct.reserve(2);
  // Groups the output with the streamed input as operands that need distinct memory elements. The
  // other input is not part of the group.
  distinct.push_back(MemoryOperand{MemoryOperand::Output{}});
  distinct.push_back(MemoryOperand{MemoryOperand::Input{streamed}});
  plan.requirements.distinct_elements.reserve(1);
  plan.requirements.distinct_elements.push_back(std::move(distinct));
  return ConcreteOperatorCandidate{std::move(plan), CandidateExpansion{CandidateExpansion::Fixed{}}};
}

// Gives every operand the pointwise alignment and leaves the rest to the constructor, so the
// output starts as fresh and the expansion as Fixed.
ConcreteOperatorCandidate pointwise_operator_candidate(const MidOperator& operator_,
                                                       std::span<const TensorFormat> inputs,
                                                       const TensorFormat& output) {
  std::vector<OperandRequirement> requirements;
  requirements.reserve(inputs.size());
  for (const TensorFormat& format : inputs) requirements.push_back(requirement(format, kPointwiseAlignment));
  return ConcreteOperatorCandidate(operator_, requirements, requirement(output, kPointwiseAlignment));
}

// Input and output share one format, which is what lets the output reuse the input's storage and
// lets the expansion follow input 0. Suitable only for operators that keep the layout unchanged.
ConcreteOperatorCandidate format_preserving_unary_candidate(const MidOperator& operator_,
                                                            const TensorFormat& format) {
  const std::array<OperandRequirement, 1> inputs{requirement(format, kPointwiseAlignment)};
  ConcreteOperatorCandidate candidate(operator_, inputs, requirement(format, kPointwiseAlignment));
  candidate.plan.requirements.output_aliasing = OutputAliasing{OutputAliasing::MayAliasInputs{{0}}};
  candidate.expansion = CandidateExpansion{CandidateExpansion::FollowInput{0}};
  return candidate;
}

}  // namespace zel_codegen::mid::catalogue
