/*
 * Finds ordinary multicasts whose delivery to their own sender would clash with their own send,
 * and replaces each by two shorter transfers. A first pass assembles each candidate at offset 0
 * and notes the indices that collide; a second pass rebuilds the list in order, cutting the last
 * word off those. Both halves are assembled again to confirm that the clash is gone. Transfers
 * that cannot be assembled count as not colliding and pass through unchanged.
 */
#include "zel_codegen/exchange/loopback.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zel_platform/fatal.hpp"

namespace zel_codegen::exchange {

namespace {

// Whether the transfer is an ordinary multicast that delivers to its own sender.
bool is_loopback_multicast(const PendingTransfer& transfer) {
  return transfer.width == ExchangeItemWidth::Ordinary32 && transfer.destinations.size() >= 2 &&
         std::any_of(transfer.destinations.begin(), transfer.destinations.end(),
                     [&](const auto& destination) { return destination.first == transfer.source; });
}

// Whether the transfer's multicast, assembled at offset 0, collides; none when it cannot be assembled.
std::optional<bool> collides(const zel_exchange::Topology& topology, const PendingTransfer& transfer,
                             std::vector<std::uint16_t>& receivers) {
  // `receivers` is a buffer the caller lends to save allocations. It is filled in destination
  // order, which `loopback_receive_collides` relies on to match rows to receivers.
  receivers.clear();
  for (const auto& destination : transfer.destinations) receivers.push_back(destination.first);
  auto plan = topology.multicast(transfer.source, receivers, transfer.words, 0);
  if (!plan) return std::nullopt;
  const auto prepared = plan->prepare();
  if (!prepared) return std::nullopt;
  return loopback_receive_collides(transfer.source, receivers, *prepared);
}

// `transfer` with every address moved on by `bytes` and `words` words; none past 32 bits.
std::optional<PendingTransfer> advanced(PendingTransfer transfer, std::uint32_t bytes, std::uint32_t words) {
  // Compares before adding, as the sum would wrap: with `bytes` 4, 0xFFFFFFFB still fits, while
  // 0xFFFFFFFC would become 0.
  const auto add = [bytes](std::uint32_t& address) {
    if (address > 0xFFFFFFFFu - bytes) return false;
    address += bytes;
    return true;
  };
  for (std::uint32_t& address : transfer.source_addresses) {
    if (!add(address)) return std::nullopt;
  }
  for (auto& destination : transfer.destinations) {
    if (!add(destination.second)) return std::nullopt;
  }
  if (!add(transfer.source_offset)) return std::nullopt;
  transfer.words = words;
  // The elements follow from the addresses and the word count, so they are refreshed only after
  // both have changed.
  transfer.refresh_source_elements();
  return transfer;
}

}  // namespace

bool loopback_receive_collides(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                               const zel_exchange::PreparedTransfer& prepared) {
  // Row i belongs to receiver i, and the loop stops at the shorter of the two lists.
  for (std::size_t i = 0; i < receivers.size() && i < prepared.receive_rows.size(); ++i) {
    if (receivers[i] != sender) continue;
    for (const zel_exchange::ReceiveEvent& event : prepared.receive_rows[i].events) {
      // With `sender_start` 0, an event at cycle 1 collides.
      if (event.cycle == prepared.sender_start + 1) return true;
    }
  }
  return false;
}

std::vector<PendingTransfer> split_colliding_loopbacks(const zel_exchange::Topology& topology,
                                                       std::vector<PendingTransfer> transfers) {
  std::vector<std::uint16_t> receivers;
  std::vector<std::size_t> colliding;
  // Indices are collected in ascending order, which lets the second pass follow them with a single
  // iterator.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& transfer = transfers[i];
    // One word cannot be split; its rows are left to scheduling.
    if (transfer.words < 2 || !is_loopback_multicast(transfer)) continue;
    if (collides(topology, transfer, receivers).value_or(false)) colliding.push_back(i);
  }
  if (colliding.empty()) return transfers;

  std::vector<PendingTransfer> split;
  // Each split adds exactly one transfer.
  split.reserve(transfers.size() + colliding.size());
  auto next = colliding.begin();
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (next == colliding.end() || *next != i) {
      split.push_back(std::move(transfers[i]));
      continue;
    }
    ++next;
    PendingTransfer& whole = transfers[i];
    // At least 1, since transfers of fewer than two words were skipped. A transfer of 16 words
    // becomes 15 words and a last word 60 bytes further on.
    const std::uint32_t head_words = whole.words - 1;
    // The addresses of the last word: a prepared transfer's whole range lies below 2^32, so this holds.
    std::optional<PendingTransfer> tail = advanced(whole, head_words * 4, 1);
    if (!tail) {
      split.push_back(std::move(whole));
      continue;
    }
    whole.words = head_words;
    whole.refresh_source_elements();
    // A half that cannot be assembled passes this check too, as `value_or(false)` treats it as not
    // colliding.
    ZEL_ENSURE(!collides(topology, whole, receivers).value_or(false),
               "the first words of a split loopback "
               "do not collide");
    ZEL_ENSURE(!collides(topology, *tail, receivers).value_or(false),
               "the last word of a split loopback does "
               "not collide");
    // The head goes in before the tail, so the two keep the place of the whole and the order of
    // its words.
    split.push_back(std::move(whole));
    split.push_back(std::move(*tail));
  }
  return split;
}

}  // namespace zel_codegen::exchange
