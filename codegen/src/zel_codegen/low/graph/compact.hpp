// Releasing the spare capacity of a finished tile graph.
#pragma once

#include "zel_codegen/low/graph.hpp"

namespace zel_codegen::low::graph {

// Shrinks every table of `graph`, and the lists inside its records, to their sizes; the graph compares equal
// to what it was. Expansion grows its tables by doubling, which leaves up to half of each unused (about a
// tenth of a model-sized graph), and a finalist's graph stays alive through placement, the mapping model and
// exchange scheduling, while other finalists are in flight beside it. A shard table in a mapping of its own
// keeps its room: the pages past its records were never touched, and shrinking would copy the table.
void release_spare_capacity(TileGraph& graph);

}  // namespace zel_codegen::low::graph
