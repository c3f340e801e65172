// The service's initial state and operations, typed and as the members the bus calls.
#include "pkg/service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/members.h"
#include "tests/support/model.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/values.h"

namespace service {
namespace {

using bus::BusError;
using bus::Value;
using testing_support::Attributes;
using testing_support::ItemPath;
using testing_support::Pairs;
using testing_support::Query;
using testing_support::SomeSecret;
using Paths = std::vector<std::string>;

constexpr const char* kBase = api::kBasePath;
constexpr const char* kDefaultPath = api::kCollectionPath;
using api::kSessionPath;
// Two different readings make it visible which clock call fed which field; with one value,
// swapping Created and Modified would go unnoticed.
constexpr std::uint64_t kFirstReading = 1111;
constexpr std::uint64_t kSecondReading = 2222;

Value EmptyProps() { return Value::Array("{sv}", {}); }

// The paths of a search's matches, block after block.
Paths Unlocked(const SearchReply& r) {
  // Each block carries one base path and bare item numbers, so base "/c" with numbers 1 and 3
  // gives "/c/1" and "/c/3". The order is kept as it comes, and callers sort where it matters.
  Paths paths;
  for (const CollectionMatches& block : r.unlocked) {
    for (std::uint32_t n : block.numbers)
      paths.push_back(block.path_base + "/" + std::to_string(n));
  }
  return paths;
}

collection::ItemProperties WithAttributes(Pairs attributes) {
  return {Query(std::move(attributes)), ""};
}

// A service on a fake clock whose session lines are captured.
class ServiceTest : public testing::Test {
 protected:
  std::string StoreItem(const Pairs& attributes) {
    auto r = s_->DefaultCollection().CreateItem(WithAttributes(attributes), SomeSecret(), false);
    // A helper that returns a value cannot use ASSERT, so a failure is recorded here and an empty
    // path is returned.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->item : "";
  }

  // The counter and the captured lines must stay above s_. Building the service already reads the
  // clock, so the counter has to be initialised by then, and both must outlive the service that
  // refers to them.
  int clock_reads_ = 0;
  // The callback appends without a lock of its own. The concurrent test below therefore depends on
  // the service passing on one line at a time.
  Paths lines_;
  // Every test gets a new fixture and so a new service. The clock gives the first reading once and
  // the second on each later call.
  std::unique_ptr<Service> s_ = NewService(
      kBase, [this] { return ++clock_reads_ == 1 ? kFirstReading : kSecondReading; },
      [this](std::string_view line) { lines_.emplace_back(line); });
};

TEST_F(ServiceTest, NewServiceHoldsOnlyTheDefaultCollectionUnderItsAlias) {
  ASSERT_EQ(s_->Cache.size(), 1u);
  // The cache key is the alias path, while the collection's own PathBase is a separate constant.
  // Looking it up by that base is not what the service does.
  ASSERT_EQ(s_->Cache.count(kDefaultAliasPath), 1u);
  EXPECT_EQ(s_->Cache.at(kDefaultAliasPath)->PathBase, kDefaultPath);
  EXPECT_EQ(s_->Collections, Paths{kDefaultAliasPath});
  EXPECT_EQ(s_->Alias,
            (std::map<std::string, std::string, std::less<>>{{"default", kDefaultAliasPath}}));
  EXPECT_EQ(s_->PathCount, 0);
  EXPECT_EQ(s_->SessionBase, "/org/freedesktop/secrets/session");
  EXPECT_EQ(s_->CollectionBase, "/org/freedesktop/secrets/collection");
  // Compares addresses: the accessor must hand out the cached object itself, since a copy would
  // lose items stored through it.
  EXPECT_EQ(&s_->DefaultCollection(), s_->Cache.at(kDefaultAliasPath).get());
}

TEST_F(ServiceTest, NewServiceBuildsTheDefaultCollection) {
  const collection::Collection& c = s_->DefaultCollection();
  // A new collection lists "/" even though it has no items, so the length of Items is not a count
  // of what is stored.
  EXPECT_EQ(c.Items, Paths{"/"});
  EXPECT_EQ(c.Cache.size(), 0u);
  EXPECT_EQ(c.Label, "default");
  EXPECT_EQ(c.Private, "true");
  EXPECT_EQ(c.Locked, "");
  EXPECT_EQ(c.PathCount, 0);
  // Exactly two reads, one for each timestamp, in the order Created and then Modified.
  EXPECT_EQ(clock_reads_, 2);
  EXPECT_EQ(c.Created, kFirstReading);
  EXPECT_EQ(c.Modified, kSecondReading);
}

TEST_F(ServiceTest, OpenSessionRefusesEveryAlgorithmButPlain) {
  // The accepted name is compared byte for byte. The entry with a trailing NUL is six bytes long
  // and would pass as PLAIN if it were compared as a C string.
  const std::string algorithms[] = {"plain",
                                    "Plain",
                                    "PLAIN ",
                                    " PLAIN",
                                    "PLAI",
                                    "PLAINX",
                                    "",
                                    std::string("PLAIN\0", 6),
                                    "dh-ietf1024-sha256-aes128-cbc-pkcs7"};
  for (const std::string& algorithm : algorithms) {
    SCOPED_TRACE("\"" + algorithm + "\"");
    auto r = s_->OpenSession(algorithm, Value::Variant(Value::String("")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kFailed, "only PLAIN is supported"}));
  }
  // A refused call must not report a session either.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ServiceTest, CreateCollectionHandsOutNumberedPathsAndBindsTheAlias) {
  const PathAndPrompt first = s_->CreateCollection("one");
  const PathAndPrompt second = s_->CreateCollection("two");
  EXPECT_EQ(first.path, "/org/freedesktop/secrets/collection/1");
  EXPECT_EQ(first.prompt, "/");
  EXPECT_EQ(second.path, "/org/freedesktop/secrets/collection/2");
  EXPECT_EQ(second.prompt, "/");
  EXPECT_EQ(s_->Collections, (Paths{kDefaultAliasPath, first.path, second.path}));
  // The counter holds the last number handed out, so the first collection is 1 and the default one
  // uses up no number.
  EXPECT_EQ(s_->PathCount, 2);
  // The explicit std::string gives all three pairs the same type, which the braced list needs.
  for (const auto& [alias, path] : {std::pair{"one", first.path}, std::pair{"two", second.path},
                                    std::pair{"default", std::string(kDefaultAliasPath)}}) {
    SCOPED_TRACE(alias);
    auto r = s_->ReadAlias(alias);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, path);
  }
  // The returned paths name no object: no collection record exists for them.
  EXPECT_EQ(s_->Cache.size(), 1u);
}

TEST_F(ServiceTest, CreateCollectionBindsAnyAliasName) {
  for (const char* alias : {"", "default", "default"}) {
    SCOPED_TRACE(std::string("\"") + alias + "\"");
    const PathAndPrompt r = s_->CreateCollection(alias);
    auto bound = s_->ReadAlias(alias);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(*bound, r.path);
  }
  // The alias "default" existed from the start, so the three calls add only the empty name. The
  // repeated calls rebind it to a newer path.
  EXPECT_EQ(s_->Alias.size(), 2u);
  EXPECT_EQ(s_->Cache.size(), 1u);
}

TEST_F(ServiceTest, LockAndUnlockAlwaysAnswerNothingAndNoPrompt) {
  // An item is stored first, so the empty answers are not merely those of an empty service.
  StoreItem({{"k", "v"}});
  for (const ListAndPrompt& r : {s_->Unlock(), s_->Lock()}) {
    EXPECT_TRUE(r.objects.empty());
    EXPECT_EQ(r.prompt, "/");
  }
}

TEST_F(ServiceTest, GetSecretsNeverReturnsAStoredSecret) {
  StoreItem({{"k", "v"}});
  EXPECT_TRUE(s_->GetSecrets().empty());
}

TEST_F(ServiceTest, ReadAliasOfUnboundNameIsNoSuchObject) {
  // Only "default" is bound at the start. The last two names differ from it by case and by a
  // trailing space, so lookup must be exact.
  for (const char* name : {"login", "", "Default", "default "}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    auto r = s_->ReadAlias(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kNoSuchObject, "No such object"}));
  }
}

TEST_F(ServiceTest, SetAliasBindsNameAndPathUnchecked) {
  struct Case {
    const char* name;
    const char* path;
  };
  // None of these paths is looked up: collection 99 was never created and is accepted all the
  // same.
  const Case cases[] = {
      {"login", "/"},
      {"", "/"},
      {"nowhere", "/org/freedesktop/secrets/collection/99"},
      {"default", "/org/freedesktop/secrets/collection/1"},
      {"login", kDefaultAliasPath},  // rebinding replaces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\" -> " + c.path);
    s_->SetAlias(c.name, c.path);
    auto r = s_->ReadAlias(c.name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.path);
  }
  // "default" from the start, plus "login", the empty name and "nowhere"; the second "login"
  // replaces the first. Unlike CreateCollection, SetAlias adds nothing to Collections.
  EXPECT_EQ(s_->Alias.size(), 4u);
  EXPECT_EQ(s_->Collections, Paths{kDefaultAliasPath});
}

// Several tasks at once: the state lock must keep item numbers unique and
// session lines whole.
TEST_F(ServiceTest, ConcurrentCreateItemsGetDistinctPaths) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 240;
  constexpr int kSessionsPerThread = 20;
  // A session is opened on every 12th item, at i = 0, 12, up to 228, which makes exactly 20 per
  // thread. An uneven division would give a different count and break the check on lines_.
  static_assert(kPerThread % kSessionsPerThread == 0);
  collection::Collection& c = s_->DefaultCollection();
  // One list per thread, so the threads can record their paths without sharing anything that needs
  // a lock.
  std::vector<Paths> created(kThreads);
  // The extra one is the searcher. Each thread counts itself in and then spins until the count is
  // zero, so that all start together and really contend.
  std::atomic<int> waiting{kThreads + 1};
  auto start_together = [&waiting] {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      start_together();
      for (int i = 0; i < kPerThread; ++i) {
        auto r = c.CreateItem(WithAttributes({{"thread", std::to_string(t)}}), SomeSecret(), false);
        // A failed call just leaves the list short, which the size check after the join reports.
        if (r.ok()) created[t].push_back(std::move(r->item));
        if (i % (kPerThread / kSessionsPerThread) == 0) {
          (void)s_->OpenSession("PLAIN", Value::Variant(Value::String("")));
        }
      }
    });
  }
  // A searcher alongside: stored items are never lost, so its counts never shrink.
  std::size_t last_seen = 0;
  // Written by the searcher alone and read here only after it has been joined, so it needs no
  // atomic.
  bool shrank = false;
  std::thread searcher([&] {
    start_together();
    for (int i = 0; i < 200; ++i) {
      const std::size_t n = Unlocked(s_->SearchItems(Query({}))).size();
      shrank = shrank || n < last_seen;
      last_seen = n;
    }
  });
  for (std::thread& th : threads) th.join();
  searcher.join();
  EXPECT_FALSE(shrank);

  // The sizes per thread show that no call failed, and the size of the merged set shows that no
  // path was handed out twice.
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(created[t].size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    distinct.insert(created[t].begin(), created[t].end());
  }
  constexpr int kTotal = kThreads * kPerThread;
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(c.PathCount, kTotal);
  // With 8 threads of 240 items, the paths must be exactly those for 1 to 1920, with no gaps.
  std::set<std::string> want;
  for (int n = 1; n <= kTotal; ++n) want.insert(ItemPath(n));
  EXPECT_EQ(distinct, want);
  const Paths found = Unlocked(s_->SearchItems(Query({})));
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), want);
  // The set above would hide an item that was reported twice; the plain count does not.
  EXPECT_EQ(found.size(), static_cast<std::size_t>(kTotal));
  // Each thread's items carry its attribute and no other thread's.
  for (int t = 0; t < kThreads; ++t) {
    Paths mine;
    for (std::uint32_t n : c.SearchItems(Query({{"thread", std::to_string(t)}}))) {
      mine.push_back(ItemPath(static_cast<int>(n)));
    }
    // Paths sort as text, where "/10" comes before "/2", while the recorded ones are in numeric
    // order. Both lists have to be sorted the same way before they are compared.
    std::sort(mine.begin(), mine.end());
    Paths expected = created[t];
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mine, expected) << "thread " << t;
  }
  // 8 threads with 20 sessions each give 160 lines. Each entry must be one complete line, so a
  // line split or mixed with another would fail the check below.
  EXPECT_EQ(lines_.size(), static_cast<std::size_t>(kThreads * kSessionsPerThread));
  EXPECT_TRUE(std::all_of(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l == std::string(kSessionPath) + "\n";
  }));
}

// The members as the object table runs them: arguments and replies as bus values.
class ServiceMembersTest : public ServiceTest {
 protected:
  bus::Result<Value::List> Call(const std::string& member, Value::List args) {
    return members_.Call(member, std::move(args));
  }

  void ExpectReply(const bus::Result<Value::List>& r, const Value::List& want) {
    // A failed ASSERT leaves only this helper, which keeps the next line from reading a reply that
    // is not there. The calling test goes on.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, want);
  }

  // As the bus runs them: arguments written to a message, the reply read
  // back from one.
  testing_support::MemberCaller members_{kBase, kServiceInterface, ServiceMembers(*s_)};
};

TEST_F(ServiceMembersTest, DeclareTheirSignatures) {
  const std::vector<bus::Member> members = ServiceMembers(*s_);
  // Each entry gives the argument signature and then the reply signature. OpenSession, for
  // instance, takes a string and a variant and returns a variant and an object path.
  const testing_support::Signatures want = {
      {"OpenSession", {"sv", "vo"}},
      {"CreateCollection", {"a{sv}s", "oo"}},
      {"SearchItems", {"a{ss}", "aoao"}},
      {"Unlock", {"ao", "aoo"}},
      {"Lock", {"ao", "aoo"}},
      {"GetSecrets", {"aoo", "a{o(oayays)}"}},
      {"ReadAlias", {"s", "o"}},
      {"SetAlias", {"so", ""}},
  };
  EXPECT_EQ(members.size(), want.size());
  EXPECT_EQ(testing_support::SignaturesOf(members), want);
}

TEST_F(ServiceMembersTest, OpenSessionEchoesTheInputVariantUnchanged) {
  struct Case {
    const char* name;
    Value input;
  };
  // The inputs range from a plain string to nested containers, because the reply must keep the
  // exact type. A variant inside a variant, for example, must not come back with one layer
  // removed.
  const Case cases[] = {
      {"empty string", Value::Variant(Value::String(""))},
      {"uint32", Value::Variant(Value::Uint32(42))},
      {"bytes", Value::Variant(Value::ByteArray({0x00, 0xff}))},
      {"variant in a variant", Value::Variant(Value::Variant(Value::Int64(-1)))},
      {"empty a{sv}", Value::Variant(Value::Array("{sv}", {}))},
      {"nested containers",
       Value::Variant(Value::Array(
           "{sv}", {Value::DictEntry(Value::String("k"),
                                     Value::Variant(Value::Struct(
                                         {Value::ObjectPath("/a"),
                                          Value::Array("as", {Value::StringArray({"x"})}),
                                          Value::Variant(Value::Double(0.5))})))}))},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReply(Call("OpenSession", {Value::String("PLAIN"), c.input}),
                {c.input, Value::ObjectPath(kSessionPath)});
    ++calls;
    // Each successful call reports exactly one line, and the session path is the same every time.
    ASSERT_EQ(lines_.size(), calls);
    EXPECT_EQ(lines_.back(), std::string(kSessionPath) + "\n");
  }
}

// The typed matches, and the reply a caller receives: the same paths in the
// first array, and the second (the locked items) always empty.
TEST_F(ServiceMembersTest, SearchItemsReportsMatchesAsUnlockedOnly) {
  // Runs a query both through the typed operation and over the bus. Results are sorted before the
  // comparison, so the order of matches is not part of what is tested, and want must be given
  // sorted.
  auto expect_found = [this](const Pairs& query, Paths want) {
    Paths typed = Unlocked(s_->SearchItems(Query(query)));
    std::sort(typed.begin(), typed.end());
    EXPECT_EQ(typed, want);
    const bus::Result<Value::List> reply = Call("SearchItems", {Attributes(query)});
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->size(), 2u);
    Paths sent = testing_support::Strings((*reply)[0]);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, want);
    EXPECT_EQ((*reply)[1], Value::ObjectPathArray({}));
  };
  {
    SCOPED_TRACE("fresh service");
    expect_found({}, {});
  }

  // The items are numbered 1 to 3 in the order stored. The third has no attributes, so only the
  // empty query can find it.
  StoreItem({{"k", "v"}});
  StoreItem({{"k", "v"}, {"app", "b"}});
  StoreItem({});
  s_->CreateCollection("other");  // holds no items
  struct Case {
    const char* name;
    Pairs query;
    Paths want;
  };
  const Case cases[] = {
      {"empty query", {}, {ItemPath(1), ItemPath(2), ItemPath(3)}},
      {"shared pair", {{"k", "v"}}, {ItemPath(1), ItemPath(2)}},
      {"two pairs", {{"app", "b"}, {"k", "v"}}, {ItemPath(2)}},
      {"other value", {{"k", "w"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_found(c.query, c.want);
  }
}

TEST_F(ServiceMembersTest, ReplyWithTheOperationResults) {
  // The steps build on one another: ReadAlias sees what CreateCollection and SetAlias bound. The
  // new collection still gets number 1 after an item was stored, because items are counted by
  // their own collection.
  const std::string item = StoreItem({{"k", "v"}});
  ExpectReply(Call("CreateCollection", {EmptyProps(), Value::String("mine")}),
              {Value::ObjectPath("/org/freedesktop/secrets/collection/1"), Value::ObjectPath("/")});
  ExpectReply(Call("ReadAlias", {Value::String("mine")}),
              {Value::ObjectPath("/org/freedesktop/secrets/collection/1")});
  ExpectReply(Call("SetAlias", {Value::String("x"), Value::ObjectPath("/")}), {});
  ExpectReply(Call("ReadAlias", {Value::String("x")}), {Value::ObjectPath("/")});
  ExpectReply(Call("SearchItems", {Attributes({{"k", "v"}})}),
              {Value::ObjectPathArray({item}), Value::ObjectPathArray({})});
  ExpectReply(Call("SearchItems", {Attributes({{"k", "V"}})}),
              {Value::ObjectPathArray({}), Value::ObjectPathArray({})});
  // Even a path that exists gets the empty list and the prompt "/", so a caller is told that
  // nothing changed state.
  for (const char* member : {"Unlock", "Lock"}) {
    SCOPED_TRACE(member);
    ExpectReply(Call(member, {Value::ObjectPathArray({item, kDefaultAliasPath})}),
                {Value::ObjectPathArray({}), Value::ObjectPath("/")});
  }
  // The item exists, yet the reply is an empty dictionary. It must still carry the full element
  // type, since no entry is there to show it.
  ExpectReply(Call("GetSecrets", {Value::ObjectPathArray({item}), Value::ObjectPath(kSessionPath)}),
              {Value::Array("{o(oayays)}", {})});
}

TEST_F(ServiceMembersTest, PassOperationErrorsThrough) {
  // The error must reach the bus caller with the same name and text as the typed operation gives,
  // not wrapped or replaced on the way.
  auto session = Call("OpenSession", {Value::String("plain"), Value::Variant(Value::String(""))});
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), (BusError{bus::errors::kFailed, "only PLAIN is supported"}));
  EXPECT_TRUE(lines_.empty());
  auto alias = Call("ReadAlias", {Value::String("unbound")});
  ASSERT_FALSE(alias.ok());
  EXPECT_EQ(alias.error(), (BusError{bus::errors::kNoSuchObject, "No such object"}));
}

}  // namespace
}  // namespace service
