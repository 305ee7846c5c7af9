// The kernel runs of the tile graph. A model-sized layer's graph has tens of thousands of runs, and each of
// their views held its own extents (64 bytes a view, and a heap block for each run's operands), yet the runs
// view few distinct sets of extents. So the table keeps each distinct set once (`ExtentSets`), and per run
// its product counts, its shared metadata, where its operands end and its output; per operand where its views
// end; per view its shard and the position of its set: 20 bytes a run (and 24 more for a run with product
// counts) and 12 an operand, where a run with its operands took over 250. Expansion fills the table directly,
// so the runs are compact while the expansions in flight side by side build them. A run reads as a
// `KernelRunRef`, which a `KernelRun` record also converts to; the table compares, hashes and prints as the
// vector of `KernelRun` it stands for.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/graph/exchange_destinations.hpp"
#include "zel_codegen/low/graph/extent_sets.hpp"
#include "zel_codegen/low/graph/shards.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/index_iterator.hpp"
#include "zel_platform/mapped_allocator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::graph {

// One operand of a kernel; a kernel can be called only with exactly one view per operand.
struct KernelOperand {
  ShardViews views;
  ZEL_RECORD(KernelOperand, views)
};

// What runs with equal metadata share: why the run exists, its kernel, and what it demands of its operands.
struct KernelRunMetadata {
  WorkProvenance provenance;
  mid::operator_::TileKernelSpec kernel;
  call::KernelRequirements requirements;
  ZEL_RECORD(KernelRunMetadata, provenance, kernel, requirements)
};

// One kernel launch on one tile. Equality compares the metadata by value.
struct KernelRun {
  // (useful, executed) operations of matrix-product and attention runs; useful never exceeds executed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> product_flops;
  std::shared_ptr<const KernelRunMetadata> metadata;
  std::vector<KernelOperand> inputs;  // in the kernel's operand order
  ShardView output;

  // A run without product counts and with a metadata record of its own.
  KernelRun(WorkProvenance provenance, mid::operator_::TileKernelSpec kernel,
            std::vector<KernelOperand> inputs, ShardView output, call::KernelRequirements requirements);
  // A run without product counts sharing `metadata`.
  KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, std::vector<KernelOperand> inputs,
            ShardView output) noexcept
      : metadata(std::move(metadata)), inputs(std::move(inputs)), output(std::move(output)) {}

  [[nodiscard]] const mid::operator_::TileKernelSpec& kernel() const noexcept { return metadata->kernel; }
  [[nodiscard]] const call::KernelRequirements& requirements() const noexcept {
    return metadata->requirements;
  }
  [[nodiscard]] const WorkProvenance& provenance() const noexcept { return metadata->provenance; }

  [[nodiscard]] auto zel_tie() const noexcept { return std::tie(product_flops, *metadata, inputs, output); }
  static constexpr ::zel_platform::detail::RecordStyle zel_record_style =
      ::zel_platform::detail::RecordStyle::Named;
  static constexpr std::string_view zel_type_name = "KernelRun";
  static constexpr std::array<std::string_view, 4> zel_field_names{"product_flops", "metadata", "inputs",
                                                                   "output"};
  template <class ZelHasher>
  void zel_hash(ZelHasher& hasher) const {
    std::apply([&hasher](const auto&... fields) { (::zel_platform::hash_append(hasher, fields), ...); },
               zel_tie());
  }
  friend bool operator==(const KernelRun& left, const KernelRun& right) {
    return left.zel_tie() == right.zel_tie();
  }
};

// One operand of a kernel run read where it is stored: its views, read in place.
struct KernelOperandRef {
  DestinationViews views;

  explicit KernelOperandRef(DestinationViews views) noexcept : views(views) {}
  KernelOperandRef(const KernelOperand& operand) noexcept  // NOLINT: reads a record in place
      : views(std::span<const ShardView>(operand.views)) {}

  friend bool operator==(const KernelOperandRef& left, const KernelOperandRef& right) {
    return left.views == right.views;
  }
  // The hash of the record: its views.
  template <class H>
  void zel_hash(H& hasher) const {
    views.zel_hash(hasher);
  }
};

// The operands of a kernel run read where they are stored: in the table (where each operand's views end
// among the table's views), or in a record. Compares and hashes as the vector of operands.
class KernelOperandsRef {
 public:
  using const_iterator = zel_platform::IndexIterator<KernelOperandsRef, KernelOperand, KernelOperandRef>;
  using iterator = const_iterator;
  using value_type = KernelOperand;
  using size_type = std::size_t;

  explicit KernelOperandsRef(std::span<const KernelOperand> records) noexcept
      : records_(records.data()), size_(records.size()) {}
  KernelOperandsRef(std::span<const std::uint32_t> ends, std::uint32_t first, const DestinationEntry* entries,
                    const ShardExtents* sets) noexcept
      : ends_(ends.data()), entries_(entries), sets_(sets), first_(first), size_(ends.size()) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, size_}; }
  // The operand at `index`; past the end stops the process.
  [[nodiscard]] KernelOperandRef operator[](std::size_t index) const {
    ZEL_ENSURE(index < size_, "kernel operand index past the end of the run's operands");
    if (records_ != nullptr) return records_[index];
    const std::uint32_t begin = index == 0 ? first_ : ends_[index - 1];
    return KernelOperandRef(DestinationViews(std::span(entries_ + begin, ends_[index] - begin), sets_));
  }
  [[nodiscard]] KernelOperandRef at(std::size_t index) const { return (*this)[index]; }
  [[nodiscard]] KernelOperandRef front() const { return (*this)[0]; }

  friend bool operator==(const KernelOperandsRef& left, const KernelOperandsRef& right) {
    return std::ranges::equal(left, right);
  }
  // The hash of the vector of records: its length, then each operand.
  template <class H>
  void zel_hash(H& hasher) const {
    hasher.write_u64(size());
    for (const KernelOperandRef operand : *this) operand.zel_hash(hasher);
  }

 private:
  const KernelOperand* records_ = nullptr;  // set when read from a record
  const std::uint32_t* ends_ = nullptr;
  const DestinationEntry* entries_ = nullptr;
  const ShardExtents* sets_ = nullptr;
  std::uint32_t first_ = 0;  // where the first operand's views begin
  std::size_t size_ = 0;
};

// One kernel run read where it is stored; it lives no longer than the table or record it came from.
struct KernelRunRef {
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& product_flops;
  const std::shared_ptr<const KernelRunMetadata>& metadata;
  KernelOperandsRef inputs;  // in the kernel's operand order
  ShardViewRef output;

  KernelRunRef(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& product_flops,
               const std::shared_ptr<const KernelRunMetadata>& metadata, KernelOperandsRef inputs,
               ShardViewRef output) noexcept
      : product_flops(product_flops), metadata(metadata), inputs(inputs), output(output) {}
  KernelRunRef(const KernelRun& run) noexcept  // NOLINT: reads a record in place
      : product_flops(run.product_flops),
        metadata(run.metadata),
        inputs(std::span<const KernelOperand>(run.inputs)),
        output(run.output) {}
  // A copy of the run, sharing its metadata; explicit, since it copies the views.
  [[nodiscard]] explicit operator KernelRun() const;

  [[nodiscard]] const mid::operator_::TileKernelSpec& kernel() const noexcept { return metadata->kernel; }
  [[nodiscard]] const call::KernelRequirements& requirements() const noexcept {
    return metadata->requirements;
  }
  [[nodiscard]] const WorkProvenance& provenance() const noexcept { return metadata->provenance; }

  friend bool operator==(const KernelRunRef& left, const KernelRunRef& right) {
    return left.product_flops == right.product_flops && *left.metadata == *right.metadata &&
           left.inputs == right.inputs && left.output == right.output;
  }
  // The hash of the record: its product counts, metadata, operands and output.
  template <class H>
  void zel_hash(H& hasher) const {
    zel_platform::hash_append(hasher, product_flops);
    zel_platform::hash_append(hasher, *metadata);
    inputs.zel_hash(hasher);
    zel_platform::hash_append(hasher, output.shard);
    zel_platform::hash_append(hasher, output.extents);
  }
  void write_debug(std::string& out) const;
};

class KernelRuns {
 public:
  using const_iterator = zel_platform::IndexIterator<KernelRuns, KernelRun, KernelRunRef>;
  using iterator = const_iterator;
  using value_type = KernelRun;
  using size_type = std::size_t;

  KernelRuns() noexcept = default;
  KernelRuns(std::initializer_list<KernelRun> runs) {
    for (const KernelRun& run : runs) push_back(run);
  }
  // Implicit like the vector of records it stands for, so that tables built as vectors convert.
  KernelRuns(const std::vector<KernelRun>& runs) {  // NOLINT
    reserve(runs.size());
    for (const KernelRun& run : runs) push_back(run);
  }

  [[nodiscard]] std::size_t size() const noexcept { return runs_.size(); }
  [[nodiscard]] bool empty() const noexcept { return runs_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, runs_.size()}; }
  // The run at `index`, read in place; past the end stops the process.
  [[nodiscard]] KernelRunRef operator[](std::size_t index) const;
  [[nodiscard]] KernelRunRef at(std::size_t index) const { return (*this)[index]; }
  [[nodiscard]] KernelRunRef back() const { return (*this)[size() - 1]; }
  // A copy of every run, for an edit of the table.
  [[nodiscard]] std::vector<KernelRun> records() const;

  // Appends a run; each set of extents of its views is kept once with every earlier one equal to it.
  void push_back(KernelRunRef run);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(KernelRun(std::forward<Args>(args)...));
  }
  // Replaces the runs with those of [first, last).
  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  void reserve(std::size_t runs) { runs_.reserve(runs); }
  // How many runs the table holds before it grows.
  [[nodiscard]] std::size_t capacity() const noexcept { return runs_.capacity(); }
  void clear() noexcept { *this = KernelRuns(); }
  // Gives back the room beyond the runs, operands, views and sets of extents.
  void shrink_to_fit();

  // The bytes of the heap blocks the table holds, each block counted as `block_bytes(requested bytes)`: for
  // memory accounting.
  template <class F>
  [[nodiscard]] std::size_t heap_bytes(F&& block_bytes) const {
    return zel_platform::table_bytes(runs_, block_bytes) +
           zel_platform::table_bytes(operand_ends_, block_bytes) +
           zel_platform::table_bytes(views_, block_bytes) + sets_.heap_bytes(block_bytes) +
           block_bytes(metadata_.capacity() * sizeof(metadata_.front())) +
           zel_platform::table_bytes(product_flops_, block_bytes);
  }
  // How many distinct sets of extents the table keeps.
  [[nodiscard]] std::size_t extent_sets() const noexcept { return sets_.size(); }

  friend bool operator==(const KernelRuns& left, const KernelRuns& right) {
    return std::ranges::equal(left, right);
  }
  // The hash of the vector of records: its length, then each run.
  template <class H>
  void zel_hash(H& hasher) const {
    hasher.write_u64(size());
    for (const KernelRunRef run : *this) run.zel_hash(hasher);
  }
  void write_debug(std::string& out) const;

 private:
  // Product counts and the metadata handle sit in tables of their own, named by position: a handle in every
  // run (a few hundred distinct ones over hundreds of thousands of runs) and room for counts that most runs
  // lack made a run 56 bytes, and the kernel-run table of every graph in flight held them.
  static constexpr std::uint32_t kNoProduct = UINT32_MAX;
  struct Run {
    std::uint32_t metadata = 0;                // position in `metadata_`
    std::uint32_t product_flops = kNoProduct;  // position in `product_flops_`, or none
    std::uint32_t operands_end = 0;  // its operands end here in `operand_ends_`; the previous run's begin
    DestinationEntry output;
  };
  static_assert(sizeof(Run) <= 20);

  // The position of `metadata` in `metadata_`, added when this table holds no such handle yet.
  std::uint32_t metadata_position(const std::shared_ptr<const KernelRunMetadata>& metadata);

  // Mapped on their own once large (see `zel_platform::make_room`): grown by doubling in the heap, these
  // tables left their outgrown blocks resident behind them and held up to half their room untouched while
  // the expansions in flight side by side built them.
  zel_platform::MappedVector<Run> runs_;
  zel_platform::MappedVector<std::uint32_t> operand_ends_;  // per operand, where its views end in `views_`
  zel_platform::MappedVector<DestinationEntry> views_;
  ExtentSets sets_;
  // Each distinct handle once, in first use; the index that finds a handle's position is given back with the
  // spare room and rebuilt should the table grow again.
  std::vector<std::shared_ptr<const KernelRunMetadata>> metadata_;
  std::unordered_map<const KernelRunMetadata*, std::uint32_t> metadata_index_;
  // The counts of the runs that have them, in run order; engaged, so that a run reads them in place.
  zel_platform::MappedVector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> product_flops_;
};

}  // namespace zel_codegen::low::graph
