// The daemon under a long mixed load from many connections at once: every
// call gets the reply it asks for, no stored item is lost or repeated, and
// memory grows in proportion to what is stored.
//
// Size: 32 connections x 20,000 calls in a plain build. MEMSECRETD_SOAK_SCALE
// (a positive factor) scales the calls per connection; without it sanitizer
// builds run a twentieth. The full size under a sanitizer:
//   MEMSECRETD_SOAK_SCALE=1 build-asan/tests/bus/bus_tests --gtest_filter='Soak*'
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "tests/support/bus_fixture/pipeline.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

constexpr int kConnections = 32;
constexpr int kCallsPerConnection = 20'000;
constexpr std::size_t kDepth = 16;
// Generous: the store needs a few hundred bytes per item; this bound only
// catches memory that grows per call rather than per item.
constexpr double kMaxBytesPerItem = 2048;
constexpr long kItemsForMemoryBound = 10'000;

// nullopt for a value that is not a positive number.
std::optional<double> SoakScale() {
  const char* text = getenv("MEMSECRETD_SOAK_SCALE");
  if (text == nullptr || *text == '\0') return kSanitizedBuild ? 0.05 : 1.0;
  char* end = nullptr;
  double scale = strtod(text, &end);
  if (*end != '\0' || !(scale > 0)) return std::nullopt;
  return scale;
}

enum class Op {
  kCreateItem,
  kCollectionSearch,
  kServiceSearch,
  kGet,
  kSet,
  kOpenSession,
  kReadAlias,
  // Calls whose inputs ask for an error reply.
  kReadUnboundAlias,
  kOpenSessionOtherAlgorithm,
  kGetUnknownProperty,
};
constexpr int kOpCount = 10;

const char* OpName(Op op) {
  switch (op) {
    case Op::kCreateItem:
      return "CreateItem";
    case Op::kCollectionSearch:
      return "collection SearchItems";
    case Op::kServiceSearch:
      return "service SearchItems";
    case Op::kGet:
      return "Get";
    case Op::kSet:
      return "Set";
    case Op::kOpenSession:
      return "OpenSession";
    case Op::kReadAlias:
      return "ReadAlias";
    case Op::kReadUnboundAlias:
      return "ReadAlias of an unbound name";
    case Op::kOpenSessionOtherAlgorithm:
      return "OpenSession with another algorithm";
    case Op::kGetUnknownProperty:
      return "Get of an unknown property";
  }
  return "?";
}

// The error an operation's inputs ask for; nullopt for those that succeed.
std::optional<BusError> ExpectedError(Op op) {
  switch (op) {
    case Op::kReadUnboundAlias:
      return BusError::NoSuchObject();
    case Op::kOpenSessionOtherAlgorithm:
      return BusError::Failed("only PLAIN is supported");
    case Op::kGetUnknownProperty:
      return BusError::Failed("no such property");
    default:
      return std::nullopt;
  }
}

// What the i-th call of a connection is: a fixed mix, with a deliberate
// error call every 500th.
Op OpFor(int i) {
  constexpr std::array<Op, 10> kMix = {Op::kCreateItem,       Op::kGet,         Op::kCreateItem,
                                       Op::kCollectionSearch, Op::kOpenSession, Op::kCreateItem,
                                       Op::kServiceSearch,    Op::kSet,         Op::kReadAlias,
                                       Op::kCollectionSearch};
  constexpr std::array<Op, 3> kErrors = {Op::kReadUnboundAlias, Op::kOpenSessionOtherAlgorithm,
                                         Op::kGetUnknownProperty};
  if (i % 500 == 499) return kErrors[static_cast<std::size_t>(i / 500) % kErrors.size()];
  return kMix[static_cast<std::size_t>(i) % kMix.size()];
}

Value ItemAttributes(int connection, int item) {
  return Attributes({{"soak-id", std::to_string(connection) + "." + std::to_string(item)},
                     {"soak-connection", std::to_string(connection)}});
}

// The call tag: the operation and, for CreateItem and the searches, the
// item number it is about (-1: a search for an item that does not exist).
std::uint64_t Tag(Op op, int item) {
  return static_cast<std::uint64_t>(op) << 32 | static_cast<std::uint32_t>(item);
}
Op TagOp(std::uint64_t tag) { return static_cast<Op>(tag >> 32); }
int TagItem(std::uint64_t tag) { return static_cast<int>(static_cast<std::uint32_t>(tag)); }

struct ConnectionOutcome {
  long sent = 0;
  long unsendable = 0;
  std::array<long, kOpCount> replies{};  // by Op
  std::array<long, kOpCount> errors{};   // error replies, by Op
  long wrong = 0;                        // replies other than the expected one
  std::vector<std::string> wrong_samples;
  std::vector<std::string> item_paths;  // by item number, "" until created
  long searched_items = 0;              // items found by their own attributes afterwards
};

class SoakClient {
 public:
  SoakClient(libdbus::Client& client, int connection, ConnectionOutcome& out)
      : client_(client), connection_(connection), out_(out) {}

  void RunMix(int calls) {
    Pipeline pipeline(client_, kDepth,
                      [this](std::uint64_t tag, CallResult&& r) { Check(tag, std::move(r)); });
    for (int i = 0; i < calls; ++i) {
      const Op op = OpFor(i);
      int item = -1;
      MethodCall call = Build(op, &item);
      if (pipeline.Send(call, Tag(op, item))) {
        ++out_.sent;
      } else {
        ++out_.unsendable;
      }
    }
    pipeline.Drain();
  }

  // Searches every item this connection created by its own attributes.
  void SearchEveryItem() {
    Pipeline pipeline(client_, kDepth, [this](std::uint64_t tag, CallResult&& r) {
      const int item = TagItem(tag);
      const Value::List want{Value::ObjectPathArray({out_.item_paths[item]})};
      if (r.ok() && *r == want) {
        ++out_.searched_items;
      } else {
        Wrong("search for item " + std::to_string(item) + " afterwards", r);
      }
    });
    for (int item = 0; item < static_cast<int>(out_.item_paths.size()); ++item) {
      if (out_.item_paths[item].empty()) continue;
      pipeline.Send(CollectionCall("SearchItems", {ItemAttributes(connection_, item)}),
                    static_cast<std::uint64_t>(item));
    }
    pipeline.Drain();
  }

 private:
  MethodCall Build(Op op, int* item) {
    switch (op) {
      case Op::kCreateItem:
        *item = static_cast<int>(out_.item_paths.size());
        out_.item_paths.emplace_back();
        return CollectionCall("CreateItem", CreateItemArgs(ItemProperties(
                                                ItemAttributes(connection_, *item), "soak")));
      case Op::kCollectionSearch:
        *item = last_created_;
        return CollectionCall("SearchItems", {SearchQuery()});
      case Op::kServiceSearch:
        *item = last_created_;
        return ServiceCall("SearchItems", {SearchQuery()});
      case Op::kGet:
        return CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Label")});
      case Op::kSet:
        return CollectionCall("Set", {Value::String(kCollectionInterface), Value::String("Label"),
                                      Value::Variant(Value::String("soak"))});
      case Op::kOpenSession:
        return ServiceCall("OpenSession", {Value::String("PLAIN"), SessionInput()});
      case Op::kReadAlias:
        return ServiceCall("ReadAlias", {Value::String("default")});
      case Op::kReadUnboundAlias:
        return ServiceCall("ReadAlias", {Value::String("soak-unbound")});
      case Op::kOpenSessionOtherAlgorithm:
        return ServiceCall("OpenSession", {Value::String("AES"), SessionInput()});
      case Op::kGetUnknownProperty:
        return CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Bogus")});
    }
    return {};
  }

  // The attributes of the last item whose creation has been answered, so the
  // search must find exactly it; before any, attributes no item has.
  Value SearchQuery() const {
    if (last_created_ < 0) return Attributes({{"soak-id", "none"}});
    return ItemAttributes(connection_, last_created_);
  }

  static Value SessionInput() { return Value::Variant(Value::String("soak")); }

  void Check(std::uint64_t tag, CallResult&& r) {
    const Op op = TagOp(tag);
    const int item = TagItem(tag);
    ++out_.replies[static_cast<int>(op)];
    if (!r.ok()) ++out_.errors[static_cast<int>(op)];
    if (std::optional<BusError> want = ExpectedError(op)) {
      if (ErrorOf(r) != *want) Wrong(OpName(op), r);
      return;
    }
    if (!r.ok()) return Wrong(OpName(op), r);
    const Value::List& v = *r;
    const std::vector<std::string> found =
        item < 0 ? std::vector<std::string>{} : std::vector<std::string>{out_.item_paths[item]};
    bool good = false;
    switch (op) {
      case Op::kCreateItem:
        good = v.size() == 2 && v[0].type() == 'o' && v[1] == Value::ObjectPath("/");
        if (good) {
          out_.item_paths[item] = v[0].as_string();
          last_created_ = std::max(last_created_, item);
        }
        break;
      case Op::kCollectionSearch:
        good = v == Value::List{Value::ObjectPathArray(found)};
        break;
      case Op::kServiceSearch:
        good = v == Value::List{Value::ObjectPathArray(found), Value::ObjectPathArray({})};
        break;
      case Op::kGet:
        good = v.size() == 1 && v[0].type() == 'v' && v[0].inner().type() == 's';
        break;
      case Op::kSet:
        good = v.empty();
        break;
      case Op::kOpenSession:
        good = v == Value::List{SessionInput(), Value::ObjectPath(kSessionPath)};
        break;
      case Op::kReadAlias:
        good = v == Value::List{Value::ObjectPath(kDefaultAliasPath)};
        break;
      default:
        break;
    }
    if (!good) Wrong(OpName(op), r);
  }

  void Wrong(const std::string& what, const CallResult& r) {
    ++out_.wrong;
    if (out_.wrong_samples.size() < 10) out_.wrong_samples.push_back(what + ": " + ToText(r));
  }

  libdbus::Client& client_;
  int connection_;
  ConnectionOutcome& out_;
  int last_created_ = -1;
};

// A daemon of its own: the test counts every item it holds.
class Soak : public FreshDaemonTest {};

TEST_F(Soak, MixedPipelinedLoadFromManyConnectionsLosesNothing) {
  const std::optional<double> scale = SoakScale();
  ASSERT_TRUE(scale) << "MEMSECRETD_SOAK_SCALE must be a positive number";
  const int calls = std::max(1, static_cast<int>(std::lround(kCallsPerConnection * *scale)));
  const pid_t pid = daemon().process->pid();
  const std::string address = daemon().bus->address();
  const long rss_before = RssKiB(pid);

  std::vector<ConnectionOutcome> outcomes(kConnections);
  std::vector<std::unique_ptr<libdbus::Client>> clients(kConnections);
  std::atomic<int> connect_failures{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] {
        clients[t] = ConnectClient(address);
        if (clients[t] == nullptr) {
          ++connect_failures;
          return;
        }
        SoakClient(*clients[t], t, outcomes[t]).RunMix(calls);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  ASSERT_EQ(connect_failures.load(), 0);
  ASSERT_TRUE(daemon().process->Running()) << daemon().process->StderrText();

  // Every call is answered, and only the deliberate ones fail, as asked.
  std::array<long, kOpCount> want_replies{};
  for (int i = 0; i < calls; ++i) ++want_replies[static_cast<int>(OpFor(i))];
  long sent = 0;
  long wrong = 0;
  std::array<long, kOpCount> errors{};
  std::set<std::string> created;
  for (int t = 0; t < kConnections; ++t) {
    const ConnectionOutcome& o = outcomes[t];
    SCOPED_TRACE("connection " + std::to_string(t));
    EXPECT_EQ(o.unsendable, 0);
    EXPECT_EQ(o.wrong_samples, std::vector<std::string>{});
    EXPECT_EQ(o.replies, want_replies);
    sent += o.sent;
    wrong += o.wrong;
    for (int k = 0; k < kOpCount; ++k) errors[k] += o.errors[k];
    for (const std::string& path : o.item_paths) {
      if (path.empty()) continue;
      EXPECT_TRUE(created.insert(path).second) << path << " returned twice";
    }
  }
  long total_errors = 0;
  for (int k = 0; k < kOpCount; ++k) {
    const Op op = static_cast<Op>(k);
    SCOPED_TRACE(OpName(op));
    const long want = ExpectedError(op) ? want_replies[k] * kConnections : 0;
    EXPECT_EQ(errors[k], want);
    total_errors += errors[k];
  }
  const long want_items = want_replies[static_cast<int>(Op::kCreateItem)] * kConnections;
  EXPECT_EQ(sent, static_cast<long>(calls) * kConnections);
  EXPECT_EQ(static_cast<long>(created.size()), want_items);

  // Each item is found by its own attributes, from every connection at once.
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] { SoakClient(*clients[t], t, outcomes[t]).SearchEveryItem(); });
    }
    for (std::thread& th : threads) th.join();
  }
  long searched = 0;
  for (int t = 0; t < kConnections; ++t) {
    SCOPED_TRACE("connection " + std::to_string(t));
    EXPECT_EQ(outcomes[t].wrong_samples, std::vector<std::string>{});
    searched += outcomes[t].searched_items;
  }
  EXPECT_EQ(searched, want_items);
  const long rss_after_load = RssKiB(pid);

  // The whole store: each created path exactly once, nothing else.
  std::vector<std::string> all = SearchCollection(client(), Attributes({}));
  EXPECT_EQ(static_cast<long>(all.size()), want_items);
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "the empty query lists some item twice";
  long lost = 0;
  for (const std::string& path : created) lost += unique.count(path) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0) << "created items the empty query does not find";
  EXPECT_TRUE(unique == created) << "the empty query finds paths that were never created";
  CallResult service_all = client().Call(ServiceCall("SearchItems", {Attributes({})}));
  ASSERT_TRUE(service_all.ok()) << ErrorOf(service_all).name;
  EXPECT_EQ(static_cast<long>(Strings((*service_all)[0]).size()), want_items);
  for (int t : {0, kConnections - 1}) {
    SCOPED_TRACE("connection " + std::to_string(t));
    std::vector<std::string> own =
        SearchCollection(client(), Attributes({{"soak-connection", std::to_string(t)}}));
    std::vector<std::string> want;
    for (const std::string& p : outcomes[t].item_paths) {
      if (!p.empty()) want.push_back(p);
    }
    std::sort(own.begin(), own.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(own == want) << own.size() << " found, " << want.size() << " created";
  }
  EXPECT_TRUE(DaemonAnswers(client()));
  EXPECT_TRUE(daemon().process->Running()) << daemon().process->StderrText();
  const long rss_end = RssKiB(pid);

  ASSERT_GT(rss_before, 0);
  ASSERT_GT(rss_after_load, 0);
  const double per_item =
      want_items == 0 ? 0
                      : (rss_after_load - rss_before) * 1024.0 / static_cast<double>(want_items);
  std::cout << "[ soak     ] " << kConnections << " connections x " << calls << " calls: " << sent
            << " sent, " << total_errors << " error replies (all asked for), " << wrong
            << " wrong, " << lost << " items lost; " << want_items << " items; daemon RSS "
            << rss_before << " -> " << rss_after_load << " KiB after the load, " << rss_end
            << " KiB after the whole-store searches; " << static_cast<long>(per_item)
            << " bytes per item\n";
  RecordProperty("calls_sent", static_cast<int>(sent));
  RecordProperty("error_replies", static_cast<int>(total_errors));
  RecordProperty("items", static_cast<int>(want_items));
  RecordProperty("rss_before_kib", static_cast<int>(rss_before));
  RecordProperty("rss_after_kib", static_cast<int>(rss_after_load));
  RecordProperty("bytes_per_item", static_cast<int>(per_item));
  // The sanitizer's allocator holds freed memory; with few items, the fixed
  // costs (a heap per worker thread) dominate.
  if (kSanitizedBuild || want_items < kItemsForMemoryBound) return;
  EXPECT_LT(per_item, kMaxBytesPerItem);
  EXPECT_LT((rss_end - rss_before) * 1024.0 / static_cast<double>(want_items), kMaxBytesPerItem)
      << "after the whole-store searches";
}

}  // namespace
}  // namespace testing_support
