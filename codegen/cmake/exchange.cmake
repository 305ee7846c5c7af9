# Exchange lowering and scheduling.
zel_codegen_stage(exchange DEPS expansion LIBS zel_exchange)
target_sources(zel_codegen_exchange PRIVATE
  src/zel_codegen/exchange/mod.hpp
  src/zel_codegen/exchange/types.hpp
  src/zel_codegen/exchange/types.cpp
  src/zel_codegen/exchange/problem.hpp
  src/zel_codegen/exchange/problem.cpp
  src/zel_codegen/exchange/ready_queue.hpp
  src/zel_codegen/exchange/ready_queue.cpp
  src/zel_codegen/exchange/hazards.hpp
  src/zel_codegen/exchange/hazards.cpp
  src/zel_codegen/exchange/materialize.hpp
  src/zel_codegen/exchange/materialize.cpp
  src/zel_codegen/exchange/order.hpp
  src/zel_codegen/exchange/order.cpp
  src/zel_codegen/exchange/optimize.hpp
  src/zel_codegen/exchange/optimize.cpp
  src/zel_codegen/exchange/reuse.hpp
  src/zel_codegen/exchange/reuse/detail.hpp
  src/zel_codegen/exchange/reuse.cpp
  src/zel_codegen/exchange/snapshot.hpp
  src/zel_codegen/exchange/snapshot.cpp
  src/zel_codegen/exchange/validate.cpp
  src/zel_codegen/exchange/diagnostic.hpp
  src/zel_codegen/exchange/diagnostic.cpp
  src/zel_codegen/exchange/traffic.hpp
  src/zel_codegen/exchange/traffic.cpp)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/exchange/tests.cpp
  src/zel_codegen/exchange/hazards/tests.cpp
  src/zel_codegen/exchange/order/tests.cpp
  src/zel_codegen/exchange/reuse/tests.cpp
  src/zel_codegen/exchange/traffic/tests.cpp
  src/zel_codegen/exchange/heap_bench/tests.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/exchange/types_test.cpp
  src/zel_codegen/exchange/problem_test.cpp
  src/zel_codegen/exchange/order_test.cpp
  src/zel_codegen/exchange/optimize_test.cpp
  src/zel_codegen/exchange/snapshot_test.cpp
  src/zel_codegen/exchange/materialize_test.cpp
  src/zel_codegen/exchange/reuse_test.cpp
  src/zel_codegen/exchange/diagnostic_test.cpp
  src/zel_codegen/exchange/schedule_digest_test.cpp)
target_sources(zel_benchmarks PRIVATE src/zel_codegen/exchange/select_bench.cpp
                                      src/zel_codegen/exchange/order_bench.cpp)
# Transfer preparation from a placement's shard addresses, and the traffic model built from it.
target_sources(zel_codegen_exchange PRIVATE
  src/zel_codegen/exchange/prepare.hpp
  src/zel_codegen/exchange/prepare.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/exchange/prepare_test.cpp
  src/zel_codegen/exchange/traffic_test.cpp)
# Loopback multicasts whose receive collides with their own send, split before scheduling.
target_sources(zel_codegen_exchange PRIVATE
  src/zel_codegen/exchange/loopback.hpp
  src/zel_codegen/exchange/loopback.cpp)
target_sources(zel_unit_tests PRIVATE src/zel_codegen/exchange/loopback_test.cpp)
