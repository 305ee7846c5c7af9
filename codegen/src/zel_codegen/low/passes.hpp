// The copy passes over a tile graph: fold each local copy into the previous copy of its tile when together
// they are one contiguous copy (`merge_copies`), then rebuild the copy table from the copies still
// referenced, in body order (`compact_copies`). `simplify` runs both.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zel_codegen/low/graph.hpp"

namespace zel_codegen::low::passes {

// Folds adjacent contiguous copies of one tile between the same two shards (whose storage roots differ) into
// the first; a kernel run on the tile ends its chain, an exchange, checkpoint or repeat ends every chain; a
// repeat body merges on its own. Returns the number of copies folded away; folded copies stay in the table,
// unreferenced. An id outside its table stops the process.
std::size_t merge_copies(std::vector<graph::BlockOperation>& operations,
                         std::vector<graph::LocalCopy>& copies, std::span<const graph::BlockValueId> roots);

// Appends the copy of every `Copy` operation (repeat bodies where the repeat stands) to `compacted` and
// renames the operation's copy to its new position.
void compact_copies(std::vector<graph::BlockOperation>& operations, std::span<const graph::LocalCopy> copies,
                    std::vector<graph::LocalCopy>& compacted);

// Merges the graph's adjacent copies and, when any merged, compacts its copy table and logs the debug event
// "merged adjacent mid copies".
void simplify(graph::TileGraph& graph);

}  // namespace zel_codegen::low::passes
