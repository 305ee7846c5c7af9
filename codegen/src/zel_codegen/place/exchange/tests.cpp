// Named checks of the exchange memory-element conflict score.
#include "zel_codegen/place/exchange.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::place::exchange {

using low::graph::BlockValueId;

ZEL_CHECK(place::exchange::tests, relocation_removes_a_weight_broadcast_bank_conflict) {
  const ExchangeConflicts conflicts{
      {{.sources = {{0, 16592, BlockValueId(0)}}, .destinations = {{0, 16592, BlockValueId(1)}}}}};
  // Both shards move together, with the destination 0x7D40 above the source, so only their
  // position against the 32 KiB element boundaries changes.
  const auto score_at = [&conflicts](std::uint32_t source, std::uint32_t destination) {
    Placement placement;
    placement.shard_addresses = {{BlockValueId(0), source}, {BlockValueId(1), destination}};
    return conflicts.score(placement);
  };
  const zel_platform::u128 conflict = 16592ULL * 16592ULL;
  ZEL_ASSERT(conflict == 275294464U);
  // The destination starts below 0x88000, in the element that holds the source.
  ZEL_ASSERT(score_at(0x80000, 0x87D40) == conflict, "score {}",
             static_cast<std::uint64_t>(score_at(0x80000, 0x87D40)));
  // The source ends at 0x850D0 and the destination starts past 0x88000, so no element is shared.
  ZEL_ASSERT(score_at(0x81000, 0x88D40) == 0, "score {}",
             static_cast<std::uint64_t>(score_at(0x81000, 0x88D40)));
  // The source now runs past 0x88000 into the element where the destination starts.
  ZEL_ASSERT(score_at(0x86000, 0x8DD40) == conflict, "score {}",
             static_cast<std::uint64_t>(score_at(0x86000, 0x8DD40)));
}

}  // namespace zel_codegen::place::exchange
