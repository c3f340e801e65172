/*
 * Loads the store from several threads at once, each with its own client and pipeline; the atomic
 * failure count is the only state they change together.
 */
#include "tests/support/bus_fixture/fill.h"

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/bus_fixture/pipeline.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/values.h"

namespace testing_support {

std::size_t FillStore(const std::string& address, std::size_t count) {
  constexpr unsigned kClients = 4;
  std::atomic<std::size_t> failed{0};
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto client = ConnectClient(address);
      if (!client) {
        failed += count / kClients;
        return;
      }
      Pipeline pipe(*client, 256, [&](std::uint64_t, CallResult&& r) {
        if (!r.ok()) ++failed;
      });
      // Striding by kClients gives each thread its own ids: with a count of 10, thread 1 stores 1,
      // 5 and 9.
      for (std::size_t i = t; i < count; i += kClients) {
        pipe.Send(CollectionCall("CreateItem", CreateItemArgs(ItemProperties(Attributes(
                                                   {{"app", "load"}, {"id", std::to_string(i)}})))),
                  i);
      }
      pipe.Drain();
    });
  }
  // Destroying a jthread joins it, so failed is final before it is read.
  threads.clear();
  return failed;
}

}  // namespace testing_support
