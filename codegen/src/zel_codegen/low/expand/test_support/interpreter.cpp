/*
 * Executes expanded block operations on byte images, so tests can check what a tile graph computes
 * and not only how it is built. Shards that share a storage root share one image, which starts out
 * filled with `kPoison`. A test loads its input shards, calls `run` and then reads elements back;
 * `run` looks each step up in the builder's tables and passes it to the copy, exchange or kernel
 * model. Those models gather what they read before they write, because source and destination may
 * be the same image. Failures come back as text, except in `load`, which asserts.
 */
#include "zel_codegen/low/expand/test_support/interpreter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::expand::test_support {

using graph::BlockOperation;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

namespace {

std::unexpected<std::string> failure(std::string what) {
  return std::unexpected(std::move(what));
}

// A format without a computable size counts as 0 bytes. The image is then not grown for this
// shard, and the bounds checks of the callers report the access.
std::uint32_t storage_size(const BlockValue& shard) {
  const auto bytes = copy::storage_bytes(storage::ShardStorage{shard.tensor_type->format, shard.extents});
  return bytes ? *bytes : 0;
}

std::uint32_t element_size(const BlockValue& shard) {
  return shard.tensor_type->format.precision.element_size();
}

// Whatever is not F32 is decoded as F16 from the low 16 bits, so only these two precisions give
// meaningful values.
double value_of(const Precision& precision, ElementCode code) {
  if (precision.is<Precision::F32>()) {
    float value = 0;
    static_assert(sizeof(float) == 4);
    std::memcpy(&value, &code, 4);
    return value;
  }
  return f16_value(static_cast<std::uint16_t>(code));
}

// The inverse of `value_of`, with the same two precisions. For F32 the value is first rounded to
// single precision and its bits are then kept unchanged.
ElementCode code_of(const Precision& precision, double value) {
  if (precision.is<Precision::F32>()) {
    const auto single = static_cast<float>(value);
    ElementCode code = 0;
    std::memcpy(&code, &single, 4);
    return code;
  }
  return f16_of(value);
}

}  // namespace

// Encodes normal F16 numbers, so the magnitude has to lie in that range. Zero is taken out first
// because `frexp` returns fraction 0 for it, which would give a mantissa of -1024.
std::uint16_t f16_of(double value) {
  if (value == 0) return 0;
  std::uint16_t sign = 0;
  if (value < 0) {
    sign = 0x8000;
    value = -value;
  }
  int exponent = 0;
  const double fraction =
      std::frexp(value, &exponent);  // value = fraction × 2^exponent, fraction in [0.5, 1)
  // Normal F16: value = (1 + m / 1024) × 2^(e − 15).
  const int biased = exponent - 1 + 15;
  // For 5, `frexp` gives 0.625 × 2^3, so the biased exponent is 3 - 1 + 15 = 17 and the mantissa
  // (1.25 - 1) × 1024 = 256. The code is 17 << 10 | 256 = 0x4500.
  const auto mantissa = static_cast<std::uint16_t>(std::lround((fraction * 2 - 1) * 1024));
  return static_cast<std::uint16_t>(sign | (biased << 10) | mantissa);
}

double f16_value(std::uint16_t code) {
  const int exponent = (code >> 10) & 0x1F;
  const int mantissa = code & 0x3FF;
  // The 25 is the bias of 15 plus the 10 mantissa bits, since the mantissa is used as a whole
  // number: 0x4500 has exponent 17 and mantissa 256, so 1280 × 2^-8 = 5. Exponent 0 marks zero and
  // the subnormals, which have no implied leading 1.
  double value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  return (code & 0x8000) != 0 ? -value : value;
}

// Visits the logical coordinates in row-major order, last axis fastest, and leaves out padding:
// ranges [0, 2) and [4, 6) give (0,4), (0,5), (1,4), (1,5). The span handed to `visit` points at
// one vector that is changed in place, so a visitor that keeps a coordinate must copy it.
void for_each_coordinate(std::span<const ShardExtent> extents,
                         const std::function<void(std::span<const std::uint32_t>)>& visit) {
  std::vector<std::uint32_t> at;
  at.reserve(extents.size());
  for (const ShardExtent& extent : extents) {
    // One empty axis means there are no coordinates at all, so `visit` is not called even once.
    if (extent.start >= extent.logical_end) return;
    at.push_back(extent.start);
  }
  while (true) {
    visit(at);
    std::size_t axis = extents.size();
    // Advances like an odometer: an axis that reaches its end goes back to its start and carries
    // into the axis before it. When axis 0 wraps, all coordinates have been visited.
    while (axis > 0) {
      --axis;
      if (++at[axis] < extents[axis].logical_end) break;
      at[axis] = extents[axis].start;
      if (axis == 0) return;
    }
    // A scalar has no axis to advance, so it ends here after its single visit with an empty
    // coordinate.
    if (extents.empty()) return;
  }
}

// Finds the bytes behind a shard through its storage root, so a write through one alias is seen
// through all the others. The image is created on first use.
std::vector<std::uint8_t>& Interpreter::image(BlockValueId shard) {
  const BlockValueId root = graph::storage_root(builder_.shards, shard);
  std::vector<std::uint8_t>& bytes = images_[root];
  // An alias may need more bytes than its root, so the larger size counts. The image only grows,
  // and only the new bytes are poisoned; what was written through another alias stays.
  const std::uint32_t needed =
      std::max(storage_size(builder_.shard(root)), storage_size(builder_.shard(shard)));
  if (bytes.size() < needed) bytes.resize(needed, kPoison);
  return bytes;
}

std::expected<std::uint32_t, std::string> Interpreter::offset(
    const BlockValue& shard, std::span<const std::uint32_t> coordinates) const {
  if (coordinates.size() != shard.extents.size()) return failure("coordinate rank differs from the shard's");
  std::vector<std::uint32_t> dimensions;
  std::vector<std::uint32_t> relative;
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const ShardExtent& extent = shard.extents[i];
    // The limit is the physical end, so padding can be addressed too, although
    // `for_each_coordinate` does not go there.
    if (coordinates[i] < extent.start || coordinates[i] >= extent.physical_end) {
      return failure(
          fmt::format("coordinate {} of axis {} lies outside shard {}", coordinates[i], i, shard.id.value));
    }
    dimensions.push_back(extent.physical_size());
    relative.push_back(coordinates[i] - extent.start);
  }
  // The storage format decides where an element lies, so two shards with equal extents can place
  // the same coordinate at different bytes. This is how the rearranging kernel is modelled without
  // any layout code of its own.
  const auto index = storage::physical_index(storage::ShardStorage{shard.tensor_type->format, shard.extents},
                                             dimensions, relative);
  if (!index) return failure("no storage index: " + zel_platform::debug_string(index.error()));
  // The index counts elements: index 5 of an F16 shard is byte 10.
  return static_cast<std::uint32_t>(*index * element_size(shard));
}

// Reads exactly the shard it is given, without looking at substitutions; `element` does that.
// Bytes nobody has written are not an error here and come back as the poison pattern.
std::expected<ElementCode, std::string> Interpreter::read(BlockValueId id,
                                                          std::span<const std::uint32_t> at) {
  const BlockValue& shard = builder_.shard(id);
  const auto position = offset(shard, at);
  if (!position) return std::unexpected(position.error());
  const std::vector<std::uint8_t>& bytes = image(id);
  const std::uint32_t size = element_size(shard);
  if (*position + size > bytes.size()) return failure("element read past the image");
  ElementCode code = 0;
  // The lowest byte comes first, so the bytes 00 45 form the code 0x4500. `write` has to use the
  // same order.
  for (std::uint32_t b = 0; b < size; ++b) code |= ElementCode{bytes[*position + b]} << (8 * b);
  return code;
}

std::expected<void, std::string> Interpreter::write(BlockValueId id, std::span<const std::uint32_t> at,
                                                    ElementCode code) {
  const BlockValue& shard = builder_.shard(id);
  const auto position = offset(shard, at);
  if (!position) return std::unexpected(position.error());
  std::vector<std::uint8_t>& bytes = image(id);
  const std::uint32_t size = element_size(shard);
  if (*position + size > bytes.size()) return failure("element written past the image");
  // Stores only as many low bytes as the element has; higher bits of the code are dropped.
  for (std::uint32_t b = 0; b < size; ++b) bytes[*position + b] = static_cast<std::uint8_t>(code >> (8 * b));
  return {};
}

// Clears every byte span of the view, so bytes that the following element writes do not reach hold
// zero and not poison.
std::expected<void, std::string> Interpreter::zero_view(graph::ShardViewRef view) {
  const BlockValue& shard = builder_.shard(view.shard);
  const auto spans = copies::view_byte_spans(shard, view);
  if (!spans) return failure("no spans of an output view: " + zel_platform::debug_string(spans.error()));
  std::vector<std::uint8_t>& bytes = image(view.shard);
  for (const storage::ByteSpan& span : *spans) {
    if (std::uint64_t{span.offset} + span.bytes > bytes.size()) return failure("output view past the image");
    std::fill_n(bytes.begin() + span.offset, span.bytes, std::uint8_t{0});
  }
  return {};
}

void Interpreter::load(BlockValueId id, const ElementFunction& element) {
  std::vector<std::uint8_t>& bytes = image(id);
  const std::uint32_t size = storage_size(builder_.shard(id));
  // Loading replaces the whole storage of the shard, with zeros where no logical element lies.
  // Since the image belongs to the root, this also overwrites what its aliases held.
  std::fill_n(bytes.begin(), std::min<std::size_t>(size, bytes.size()), std::uint8_t{0});
  for_each_coordinate(builder_.shard(id).extents, [&](std::span<const std::uint32_t> at) {
    const auto written = write(id, at, element(at));
    ZEL_ENSURE(written.has_value(), "a loaded element lies in its shard");
  });
}

// A shard that the builder replaced is read from its substitute at the same coordinates, so tests
// can keep asking for the id they know. The substitution is followed one step only.
std::expected<ElementCode, std::string> Interpreter::element(BlockValueId id,
                                                             std::span<const std::uint32_t> coordinates) {
  const auto substitute = builder_.shard_substitutions.find(id);
  if (substitute != builder_.shard_substitutions.end()) return read(substitute->second.shard, coordinates);
  return read(id, coordinates);
}

// Tells whether some byte of the shard's full view was left unwritten. The check compares byte
// values, so written data containing a byte equal to `kPoison` also answers true; a byte beyond
// the image counts as unwritten.
std::expected<bool, std::string> Interpreter::poisoned(BlockValueId id) {
  ShardView view = builder_.full_view(id);
  const BlockValue& shard = builder_.shard(view.shard);
  const auto spans = copies::view_byte_spans(shard, view);
  if (!spans) return failure("no spans of a destination: " + zel_platform::debug_string(spans.error()));
  const std::vector<std::uint8_t>& bytes = image(view.shard);
  for (const storage::ByteSpan& span : *spans) {
    for (std::uint32_t b = 0; b < span.bytes; ++b) {
      if (span.offset + b >= bytes.size() || bytes[span.offset + b] == kPoison) return true;
    }
  }
  return false;
}

std::expected<void, std::string> Interpreter::copy(const graph::LocalCopy& local) {
  // Treats every copy pattern as evenly spaced rows. With 3 rows of 8 bytes and a source stride of
  // 32, the reads start 0, 32 and 64 bytes after the source offset.
  const auto [rows, row_bytes, source_stride, destination_stride] = local.pattern.rows(local.bytes);
  // Read every row before writing, as a copy between overlapping ranges of one image would.
  std::vector<std::uint8_t> moved;
  const std::vector<std::uint8_t>& source = image(local.source);
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Computed in 64 bits so that a large offset or stride cannot wrap around and pass the bounds
    // check.
    const std::uint64_t from = std::uint64_t{local.source_offset} + std::uint64_t{r} * source_stride;
    if (from + row_bytes > source.size()) return failure("copy reads past its source image");
    moved.insert(moved.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                 source.begin() + static_cast<std::ptrdiff_t>(from + row_bytes));
  }
  // This lookup may grow the very image that was just read when both shards share a root. The rows
  // in `moved` are copies, so that does not affect them.
  std::vector<std::uint8_t>& destination = image(local.destination);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t to = std::uint64_t{local.destination_offset} + std::uint64_t{r} * destination_stride;
    if (to + row_bytes > destination.size()) return failure("copy writes past its destination image");
    // `moved` holds the rows packed without gaps, so row r starts at r × row_bytes whatever the
    // source stride was.
    std::copy_n(moved.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{r} * row_bytes), row_bytes,
                destination.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return {};
}

std::expected<void, std::string> Interpreter::exchange(const graph::ExchangePhase& phase) {
  // Every transfer reads the memory as it was when the phase began.
  struct Delivery {
    BlockValueId shard;
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // Filled by all transfers before the first byte is written. If deliveries overlap, the later one
  // in this list wins.
  std::vector<Delivery> deliveries;
  for (const graph::LogicalExchangeRef transfer : phase.transfers) {
    // One choice for the whole transfer: source and destinations must list their spans in the same
    // order, physical or logical, because bytes are paired by their position in those lists.
    const bool physical = transfer.span_order(builder_.shards);
    const auto spans = [&](graph::ShardViewRef view) {
      const BlockValue& shard = builder_.shard(view.shard);
      return physical ? copies::view_byte_spans(shard, view) : copies::logical_view_byte_spans(shard, view);
    };
    const auto source_spans = spans(transfer.source);
    if (!source_spans) return failure("no spans of an exchange source");
    const std::vector<std::uint8_t>& source = image(transfer.source.shard);
    for (const graph::ShardViewRef destination : transfer.destinations) {
      const auto destination_spans = spans(destination);
      if (!destination_spans) return failure("no spans of an exchange destination");
      std::string error;
      // The two sides may be cut into spans differently, so each piece is a run that is contiguous
      // on both. Span lists that do not match up are an error, not a partial transfer.
      const auto paired =
          copy::for_each_copy_span(*source_spans, *destination_spans, [&](const copy::CopyPiece& piece) {
            // The callback cannot return a failure, so it records one that is checked after the
            // pairing.
            if (std::uint64_t{piece.source_offset} + piece.bytes > source.size()) {
              error = "exchange reads past its source image";
              return;
            }
            deliveries.push_back(
                Delivery{destination.shard, piece.destination_offset,
                         std::vector<std::uint8_t>(source.begin() + piece.source_offset,
                                                   source.begin() + piece.source_offset + piece.bytes)});
          });
      if (!paired)
        return failure("exchange spans do not pair: " + zel_platform::debug_string(paired.error()));
      if (!error.empty()) return failure(error);
    }
  }
  for (const Delivery& delivery : deliveries) {
    std::vector<std::uint8_t>& destination = image(delivery.shard);
    if (std::uint64_t{delivery.offset} + delivery.bytes.size() > destination.size()) {
      return failure("exchange writes past its destination image");
    }
    std::ranges::copy(delivery.bytes, destination.begin() + delivery.offset);
  }
  return {};
}

std::expected<void, std::string> Interpreter::compute(graph::KernelRunRef run) {
  const TileKernelSpec& kernel = run.kernel();
  // The offset counts from the start of the image, not from the output view, and the kernel has no
  // inputs to fetch.
  if (const auto* fill = kernel.get_if<TileKernelSpec::FillZero>()) {
    std::vector<std::uint8_t>& bytes = image(run.output.shard);
    if (std::uint64_t{fill->offset} + fill->bytes > bytes.size()) return failure("fill past its image");
    std::fill_n(bytes.begin() + fill->offset, fill->bytes, std::uint8_t{0});
    return {};
  }
  // The kernels below take each operand as a single view. An operand that is missing or made of
  // several views is reported instead of being read in part.
  const auto input = [&](std::size_t operand) -> std::expected<ShardView, std::string> {
    if (operand >= run.inputs.size() || run.inputs[operand].views.size() != 1) {
      return failure("kernel operand without exactly one view");
    }
    return static_cast<ShardView>(run.inputs[operand].views.front());
  };
  const BlockValue& output = builder_.shard(run.output.shard);
  const Precision output_precision = output.tensor_type->format.precision;
  std::string error;
  // Coordinate visitors cannot stop the walk, so they go on after a failure; the first message is
  // the one kept.
  const auto fail_with = [&error](const std::string& what) {
    if (error.empty()) error = what;
  };

  // Both kernels read each output coordinate from the same coordinate of the input. A
  // rearrangement carries the code over bit for bit, while a cast decodes it and encodes it again
  // in the output's precision.
  if (kernel.is<TileKernelSpec::Rearrange>() || kernel.is<TileKernelSpec::Cast>()) {
    const auto source = input(0);
    if (!source) return std::unexpected(source.error());
    const ShardView view = *source;
    const Precision input_precision = builder_.shard(view.shard).tensor_type->format.precision;
    std::vector<std::pair<std::vector<std::uint32_t>, ElementCode>> elements;
    for_each_coordinate(run.output.extents, [&](std::span<const std::uint32_t> at) {
      const auto code = read(view.shard, at);
      if (!code) return fail_with(code.error());
      ElementCode converted = *code;
      if (kernel.is<TileKernelSpec::Cast>())
        converted = code_of(output_precision, value_of(input_precision, *code));
      elements.emplace_back(std::vector<std::uint32_t>(at.begin(), at.end()), converted);
    });
    if (!error.empty()) return failure(error);
    // Must come after all reads and before the writes: earlier it could wipe an input in the same
    // image, later it would erase the result.
    if (auto zeroed = zero_view(run.output); !zeroed) return zeroed;
    for (const auto& [at, code] : elements) {
      if (auto written = write(run.output.shard, at, code); !written) return written;
    }
    return {};
  }

  if (const auto* sum = kernel.get_if<TileKernelSpec::ReductionSum>()) {
    // Operand 0 holds one partial and operand 1 the remaining `partials - 1`, packed one after
    // another.
    const auto own = input(0);
    const auto packed = input(1);
    if (!own || !packed) return failure("reduction sum without its two operands");
    const ShardView& accumulator = *own;
    if (accumulator.extents.size() != 1 || run.output.extents.size() != 1)
      return failure("reduction sum of packed rank 1");
    const std::uint32_t length = accumulator.extents[0].logical_size();
    std::vector<ElementCode> result;
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t at[] = {accumulator.extents[0].start + k};
      const auto first = read(accumulator.shard, at);
      if (!first) return std::unexpected(first.error());
      double total = f16_value(static_cast<std::uint16_t>(*first));
      for (std::uint32_t j = 0; j + 1 < sum->partials; ++j) {
        // With 3 partials of length 8, result element 2 is the accumulator's element 2 plus the
        // packed elements 2 and 10.
        const std::uint32_t slot[] = {packed->extents[0].start + j * length + k};
        const auto partial = read(packed->shard, slot);
        if (!partial) return std::unexpected(partial.error());
        total += f16_value(static_cast<std::uint16_t>(*partial));
      }
      // The total is kept in double precision and converted to F16 once, after the last partial.
      // Results are held back until all elements are summed, as the output may share the
      // accumulator's storage.
      result.push_back(f16_of(total));
    }
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t at[] = {run.output.extents[0].start + k};
      if (auto written = write(run.output.shard, at, result[k]); !written) return written;
    }
    return {};
  }

  // Each operand is decoded with its own precision, so the two may differ from each other and from
  // the output. Only logical elements are written; padding in the output keeps its previous bytes.
  if (kernel.is<TileKernelSpec::Add>()) {
    const auto left = input(0);
    const auto right = input(1);
    if (!left || !right) return failure("add without its two operands");
    std::vector<std::pair<std::vector<std::uint32_t>, ElementCode>> elements;
    for_each_coordinate(run.output.extents, [&](std::span<const std::uint32_t> at) {
      const auto a = read(left->shard, at);
      const auto b = read(right->shard, at);
      if (!a || !b) return fail_with("add reads outside an operand");
      const auto type_of = [&](BlockValueId id) { return builder_.shard(id).tensor_type->format.precision; };
      elements.emplace_back(std::vector<std::uint32_t>(at.begin(), at.end()),
                            code_of(output_precision, value_of(type_of(left->shard), *a) +
                                                          value_of(type_of(right->shard), *b)));
    });
    if (!error.empty()) return failure(error);
    for (const auto& [at, code] : elements) {
      if (auto written = write(run.output.shard, at, code); !written) return written;
    }
    return {};
  }
  // An unknown kernel is an error and not skipped, or a test could go on to compare memory that
  // the kernel should have changed.
  return failure("kernel not modelled: " + zel_platform::debug_string(kernel));
}

// Runs the steps in order and stops at the first failure, leaving the images as the earlier steps
// made them. Ids are checked against the builder's tables before use.
std::expected<void, std::string> Interpreter::run(std::span<const BlockOperation> operations) {
  for (const BlockOperation& operation : operations) {
    std::expected<void, std::string> done;
    if (const auto* local = operation.get_if<BlockOperation::Copy>()) {
      if (local->copy.index() >= builder_.local_copies.size()) return failure("copy id outside the table");
      done = copy(builder_.local_copies[local->copy.index()]);
    } else if (const auto* exchange_step = operation.get_if<BlockOperation::Exchange>()) {
      if (exchange_step->phase.index() >= builder_.exchange_phases.size())
        return failure("phase id outside the table");
      done = exchange(builder_.exchange_phases[exchange_step->phase.index()]);
    } else if (const auto* compute_step = operation.get_if<BlockOperation::Compute>()) {
      if (compute_step->run.index() >= builder_.kernel_runs.size())
        return failure("run id outside the table");
      done = compute(builder_.kernel_runs[compute_step->run.index()]);
    } else if (operation.is<BlockOperation::Checkpoint>()) {
      // A checkpoint moves no data, so memory stays as it is.
      continue;
    } else {
      return failure("repeats are not modelled");
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace zel_codegen::low::expand::test_support
