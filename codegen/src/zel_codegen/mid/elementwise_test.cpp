// Elementwise fusion: which addition–reader pairs fuse, what the fused kernel reads, and that a fused
// program is offered only when it is cheaper as a whole.
#include "zel_codegen/mid/elementwise.hpp"

#include <functional>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/test_support/rewrite.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::elementwise {
namespace {

using namespace mid::test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Half-precision [2, 4, 384] rows over 4 tiles, and a bias vector held whole by each of them.
const TensorType kRows = tensor({2, 4, 384}, 4, {cut(end(2), 4)});
// The empty cut list leaves the 384 values undivided, which sets a bias vector apart from the rows
// that are cut along their first axis.
const TensorType kBias = tensor({1, 1, 384}, 4, {}, row_major(), kF16, layout::MemoryClass::Zel21Standard, 4);

// x + b followed by a GeLU or a layer normalisation (with gamma and beta) of the sum.
struct Pair {
  ProgramBuilder builder{4};
  MidValueId x, b, sum, result;
  // Stays empty for a GeLU pair, so appending it to the reader's inputs then adds nothing.
  std::vector<MidValueId> norm_parameters;

  // Builds operation 0, the addition, and operation 1, its reader, with only the reader's result
  // as an output. With in_place the reader names the sum as the operand whose storage it reuses.
  // Every case below starts from this fusible pair.
  Pair(bool layer_norm, bool in_place) {
    x = builder.host(kRows);
    b = builder.host(layer_norm ? kRows : kBias);
    if (layer_norm) norm_parameters = {builder.host(kBias), builder.host(kBias)};
    sum = builder.value(kRows);
    result = builder.value(kRows);
    builder.compute(kernel_add(), {x, b}, sum);
    std::vector<MidValueId> reader_inputs{sum};
    reader_inputs.insert(reader_inputs.end(), norm_parameters.begin(), norm_parameters.end());
    builder.compute(layer_norm ? kernel_layer_norm() : kernel_gelu(), std::move(reader_inputs), result,
                    in_place ? std::optional<MidValueId>(sum) : std::nullopt);
    builder.program.outputs = {result};
  }
  MidProgram& program() { return builder.program; }
  // Moves the operation built last between the addition and its reader.
  void move_last_between() {
    auto& operations = builder.program.operations;
    // Turns [add, reader, other] into [add, other, reader]. It takes whatever stands last, so an
    // edit must build exactly one extra operation before calling it.
    MidOperation last = std::move(operations.back());
    operations.pop_back();
    operations.insert(operations.begin() + 1, std::move(last));
  }
};

// Reads the compute primitive out of an operation. The reference points into that operation, so
// the operation list must outlive it and must not be changed while it is in use.
const Primitive::Compute& compute_of(const MidOperation& operation) {
  const Primitive::Compute* compute = as<Primitive::Compute>(operation);
  EXPECT_NE(compute, nullptr);
  return *compute;
}

TEST(FuseRegion, FusesAnAdditionIntoItsOnlyReader) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "fresh result");
    Pair gelu(false, in_place);
    // Fusion edits the list in place, so it works on a copy and the pair's program keeps the
    // original operations.
    std::vector<MidOperation> operations = gelu.program().operations;
    ASSERT_TRUE(fuse_region(operations, gelu.program().values, gelu.program().outputs));
    ASSERT_EQ(operations.size(), 1U);
    // The in-place operand was the sum itself, which nothing produces any more: it is not read.
    EXPECT_THAT(operations[0].inputs, ElementsAre(gelu.x, gelu.b));
    EXPECT_THAT(operations[0].results, ElementsAre(gelu.result));
    const Primitive::Compute& fused = compute_of(operations[0]);
    EXPECT_EQ(fused.kernel, TileKernelSpec{TileKernelSpec::BiasGelu{}});
    // The fused kernel needs one window for each of its inputs, and here both are default ones: x
    // and b for a GeLU, with gamma and beta added for a normalisation below.
    EXPECT_EQ(fused.operands, std::vector<OperandWindow>(2));
    // The reader's reuse index pointed at the sum. It has to be dropped with the sum, or it would
    // select one of the addends as the storage to overwrite.
    EXPECT_EQ(fused.reuse_input, std::nullopt);

    Pair norm(true, in_place);
    operations = norm.program().operations;
    ASSERT_TRUE(fuse_region(operations, norm.program().values, norm.program().outputs));
    ASSERT_EQ(operations.size(), 1U);
    // The two addends take the sum's place at the front, and the reader's other inputs follow in
    // their old order.
    EXPECT_THAT(operations[0].inputs,
                ElementsAre(norm.x, norm.b, norm.norm_parameters[0], norm.norm_parameters[1]));
    EXPECT_EQ(compute_of(operations[0]).kernel, TileKernelSpec{TileKernelSpec::AddLayerNorm{}});
    EXPECT_EQ(compute_of(operations[0]).operands, std::vector<OperandWindow>(4));
  }
}

// Applies one edit at a time to a pair that would otherwise fuse, so a failure points at a single
// condition. A refusal must also leave the operation list exactly as it was.
TEST(FuseRegion, LeavesPairsThatDoNotQualify) {
  struct Case {
    const char* name;
    bool layer_norm;
    std::function<void(Pair&)> edit;
  };
  const Case cases[] = {
      {"the sum is an output", false, [](Pair& p) { p.program().outputs.push_back(p.sum); }},
      {"the sum has two readers", false, [](Pair& p) { p.builder.copy(p.sum, p.builder.value(kRows)); }},
      {"GeLU of a full tensor", false, [](Pair& p) { p.program().values[p.b.index()].tensor_type = kRows; }},
      {"GeLU rows of odd width", false,
       [](Pair& p) {
         // The rows and the bias both shrink to 383 columns, so their shapes still agree and only
         // the odd width can stop the fusion.
         for (MidValueId id : {p.x, p.sum, p.result})
           p.program().values[id.index()].tensor_type = tensor({2, 4, 383}, 4, {cut(end(2), 4)});
         p.program().values[p.b.index()].tensor_type =
             tensor({1, 1, 383}, 4, {}, row_major(), kF16, layout::MemoryClass::Zel21Standard, 4);
       }},
      {"an F32 bias", false,
       [](Pair& p) { p.program().values[p.b.index()].tensor_type.format.precision = kF32; }},
      {"residual on another tile offset", true,
       [](Pair& p) { p.program().values[p.b.index()].tile_offset = 1; }},
      {"F32 result", false,
       [](Pair& p) {
         // The bias keeps half precision here, which separates this case from the one above where
         // only the bias is F32.
         for (MidValueId id : {p.x, p.sum, p.result})
           p.program().values[id.index()].tensor_type.format.precision = kF32;
       }},
      {"block-major result", true,
       [](Pair& p) {
         // All four values change order together, so the refusal comes from the layout itself and
         // not from operands that disagree.
         for (MidValueId id : {p.x, p.b, p.sum, p.result}) {
           p.program().values[id.index()].tensor_type.format.layout.order = matrix(1, 16);
         }
       }},
      {"a compute in between", false,
       [](Pair& p) {
         // This GeLU only reads x and writes a value of its own. No storage clashes, so the
         // refusal is due to a compute standing between the pair.
         const MidValueId other = p.builder.value(kRows);
         p.builder.compute(kernel_gelu(), {p.x}, other);
         p.move_last_between();
       }},
      {"a sum in between", false,
       [](Pair& p) {
         // Again the operation in between touches neither the sum nor the addends' storage, so its
         // kind alone must block the fusion.
         const MidValueId other = p.builder.value(kRows);
         p.builder.sum(p.x, other);
         p.move_last_between();
       }},
      {"a copy in between writes the first addend's storage", true,
       [](Pair& p) {
         // The new value shares x's storage, so the copy overwrites x with b. A fused kernel at
         // the reader's place would read x after that and add the wrong numbers.
         const MidValueId other = p.builder.value(kRows);
         p.program().values[other.index()].storage_group = p.x;
         p.builder.copy(p.b, other);
         p.move_last_between();
       }},
      {"a copy in between writes the sum's storage", false,
       [](Pair& p) {
         // Here the copy writes over the storage of the sum itself, between the addition that
         // fills it and the reader that uses it.
         const MidValueId other = p.builder.value(kRows);
         p.program().values[other.index()].storage_group = p.sum;
         p.builder.copy(p.x, other);
         p.move_last_between();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new pair, so edits cannot pile up, and a reader that is not in place, so
    // reuse plays no part in the refusal.
    Pair pair(c.layer_norm, false);
    c.edit(pair);
    std::vector<MidOperation> operations = pair.program().operations;
    EXPECT_FALSE(fuse_region(operations, pair.program().values, pair.program().outputs));
    // A false return alone would not show a half-finished rewrite, so the whole list is compared
    // with the original.
    EXPECT_EQ(operations, pair.program().operations);
  }
}

// A copy in between is no obstacle when it writes storage that neither the pair nor its addends
// use. This is the counterpart to the two refused copies above.
TEST(FuseRegion, PassesOverAnUnrelatedCopy) {
  Pair pair(false, false);
  const MidValueId other = pair.builder.value(kRows);
  pair.builder.copy(pair.x, other);
  pair.move_last_between();
  // As an output the copied value has a use of its own, so the copy remains a meaningful part of
  // the program.
  pair.program().outputs.push_back(other);
  std::vector<MidOperation> operations = pair.program().operations;
  ASSERT_TRUE(fuse_region(operations, pair.program().values, pair.program().outputs));
  ASSERT_EQ(operations.size(), 2U);
  // The copy now comes first, which shows that the fused kernel takes the reader's position and
  // not the addition's.
  EXPECT_TRUE(operations[0].kind.get_if<MidOperationKind::Primitive>()->primitive.is<Primitive::Copy>());
  EXPECT_EQ(compute_of(operations[1]).kernel, TileKernelSpec{TileKernelSpec::BiasGelu{}});
}

TEST(FuseRegion, AResidualSharingTheResultStorageIsReadInPlace) {
  Pair pair(true, false);
  // Puts the result in the residual's storage. The original reader reused nothing, so the reuse
  // index expected below has to come from this shared group: b is input 1 of x, b, gamma, beta.
  pair.program().values[pair.result.index()].storage_group = pair.b;
  std::vector<MidOperation> operations = pair.program().operations;
  ASSERT_TRUE(fuse_region(operations, pair.program().values, pair.program().outputs));
  EXPECT_EQ(compute_of(operations[0]).reuse_input, 1U);
}

// Wraps the pair in a repeat that is the program's single operation, so a reported change can only
// come from the body.
TEST(FuseRegion, FusesInsideRepeatBodiesButNeverAYield) {
  for (const bool yielded : {false, true}) {
    SCOPED_TRACE(yielded ? "the sum is yielded" : "the sum stays inside");
    Pair body(false, false);
    MidRegion region;
    region.operations = body.program().operations;
    region.yields = {body.result};
    // The program's own outputs still name just the result. The yield list is therefore the only
    // thing that protects the sum in this case.
    if (yielded) region.yields.push_back(body.sum);
    MidProgram program = body.program();
    program.operations = {
        MidOperation{std::nullopt,
                     {},
                     {},
                     MidOperationKind{MidOperationKind::Repeat{MidRepeat{2, 0, 0, {}, region}}},
                     0,
                     0}};
    const bool changed = fuse_region(program.operations, program.values, program.outputs);
    EXPECT_EQ(changed, !yielded);
    // Looked up again after the call, because the body is rewritten inside the program and the
    // local region keeps the unfused operations.
    const auto& fused_body = program.operations[0].kind.get_if<MidOperationKind::Repeat>()->repeat->body;
    EXPECT_EQ(fused_body.operations.size(), yielded ? 2U : 1U);
  }
}

TEST(WithElementwiseFusions, OffersTheFusedProgramOnlyWhenItIsCheaper) {
  for (const bool layer_norm : {false, true}) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "layer norm " << layer_norm << ", in place " << in_place);
      Pair pair(layer_norm, in_place);
      const MidProgram given = pair.program();
      // Taken before fusion as the baseline, because the estimates stored in the given program do
      // not take part in the decision.
      const auto fresh = estimate::mid::analyze(given, {});
      ASSERT_TRUE(fresh.has_value());

      const auto fused = with_elementwise_fusions(given);
      ASSERT_TRUE(fused.has_value());
      EXPECT_EQ(pair.program(), given);
      // The addition is gone, so a leftover read of the sum would be a read of a value that
      // nothing produces.
      EXPECT_THAT(unproduced_reads(*fused), IsEmpty());
      const auto refreshed = estimate::mid::analyze(*fused, {});
      ASSERT_TRUE(refreshed.has_value());
      EXPECT_LT(fused->estimated_cycles, fresh->first.total);
      // The returned program must carry its own new figures for cycles, exchange and memory, not
      // those copied from the given program.
      EXPECT_EQ(fused->estimated_cycles, refreshed->first.total);
      EXPECT_EQ(fused->estimated_exchange_cycles, refreshed->first.exchange);
      EXPECT_EQ(fused->peak_memory, refreshed->second);

      // The sum as an output: nothing to fuse.
      MidProgram kept = given;
      kept.outputs.push_back(pair.sum);
      EXPECT_EQ(with_elementwise_fusions(kept), std::nullopt);
    }
  }
}

// x + b followed by an in-place GeLU (b a bias vector) or an in-place layer normalisation (b a residual),
// planned as pointwise operators on 4 tiles and resolved into primitives.
MidProgram planned_pair(bool layer_norm, bool sum_is_output) {
  using operator_::MidOperator;
  using operator_::OperatorDispatch;
  using operator_::OutputAliasing;
  // The pair is built from planned operators instead of primitives, so the reader's reuse of the
  // sum comes out of resolution and is not written by hand.
  ProgramBuilder builder(4);
  const MidValueId x = builder.host(kRows);
  const TensorType& b_type = layer_norm ? kRows : kBias;
  const MidValueId b = builder.host(b_type);
  std::vector<MidValueId> reader_inputs;
  // Runs parallel to the reader's inputs, with the sum first. Each parameter pushed below adds one
  // entry to both lists.
  std::vector<OperandRequirement> reader_requirements{requirement(kRows)};
  const MidValueId sum = builder.value(kRows);
  reader_inputs.push_back(sum);
  if (layer_norm) {
    for (int k = 0; k < 2; ++k) {
      reader_inputs.push_back(builder.host(kBias));
      reader_requirements.push_back(requirement(kBias));
    }
  }
  const MidValueId result = builder.value(kRows);
  const auto apply = [&](operator_::OperatorPlan plan, std::vector<MidValueId> inputs, MidValueId output) {
    builder.program.operations.push_back(
        MidOperation{graph::OperationId(static_cast<std::uint32_t>(builder.program.operations.size())),
                     std::move(inputs),
                     {output},
                     MidOperationKind{MidOperationKind::Operator{std::move(plan), {}, nullptr}},
                     0,
                     0});
  };
  apply(plan(MidOperator{MidOperator::Add{}}, OperatorDispatch{OperatorDispatch::Pointwise{kernel_add()}},
             {requirement(kRows), requirement(b_type)}, requirement(kRows)),
        {x, b}, sum);
  // The aliasing names input 0, the sum, as storage the result may take over. This permission is
  // what makes the resolved reader work in place.
  apply(plan(layer_norm ? MidOperator{MidOperator::LayerNorm{}} : MidOperator{MidOperator::Gelu{}},
             OperatorDispatch{OperatorDispatch::Pointwise{layer_norm ? kernel_layer_norm() : kernel_gelu()}},
             std::move(reader_requirements), requirement(kRows),
             OutputAliasing{OutputAliasing::MayAliasInputs{{0}}}),
        std::move(reader_inputs), result);
  builder.program.outputs = {result};
  if (sum_is_output) builder.program.outputs.push_back(sum);
  auto resolved = implementation::resolve(std::move(builder.program));
  EXPECT_TRUE(resolved.has_value());
  // On failure the caller gets an empty program, so its own expectations fail without reading a
  // missing value.
  return resolved.value_or(MidProgram{});
}

TEST(WithElementwiseFusions, FusesResolvedInPlaceReaders) {
  for (const bool layer_norm : {false, true}) {
    SCOPED_TRACE(layer_norm ? "layer normalisation" : "GeLU");
    const MidProgram resolved = planned_pair(layer_norm, false);
    // The planned reader works in place: its sum is its reused operand.
    const auto in_place = std::ranges::count_if(resolved.operations, [](const MidOperation& operation) {
      const auto* compute = as<Primitive::Compute>(operation);
      return compute != nullptr && compute->reuse_input.has_value();
    });
    // Confirms the premise: if resolution gave no in-place reader, the rest of the test would say
    // nothing about that case.
    EXPECT_EQ(in_place, 1);

    const auto fused = with_elementwise_fusions(resolved);
    ASSERT_TRUE(fused.has_value());
    EXPECT_THAT(unproduced_reads(*fused), IsEmpty());
    std::vector<TileKernelSpec> kernels;
    for (const MidOperation& operation : fused->operations) {
      if (const auto* compute = as<Primitive::Compute>(operation)) {
        kernels.push_back(compute->kernel);
        EXPECT_EQ(operation.inputs.size(), layer_norm ? 4U : 2U);
      }
    }
    // The list holds every compute left in the program, so a single entry also proves that no
    // separate addition or reader survived.
    EXPECT_THAT(kernels, ElementsAre(layer_norm ? TileKernelSpec{TileKernelSpec::AddLayerNorm{}}
                                                : TileKernelSpec{TileKernelSpec::BiasGelu{}}));

    // The same plan with the sum handed out has no pair to fuse, so nothing is offered.
    EXPECT_EQ(with_elementwise_fusions(planned_pair(layer_norm, true)), std::nullopt);
  }
}

TEST(WithElementwiseFusions, GivesNoneWhenAnEstimateFails) {
  Pair pair(false, false);
  // A value whose layout does not resolve: fusion still prices the pair, the whole program cannot be.
  const MidValueId broken = pair.builder.value(tensor({4}, 4, {cut(end(3), 4)}));
  // The copy brings the broken value into an operation. It stands after the pair, so it does not
  // get in the way of the fusion itself.
  pair.builder.copy(broken, pair.builder.value(tensor({4}, 4, {cut(end(3), 4)})));
  EXPECT_EQ(with_elementwise_fusions(pair.program()), std::nullopt);
}

}  // namespace
}  // namespace zel_codegen::mid::elementwise
