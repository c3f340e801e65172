#include "pkg/xml/introspection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// A strict reader for the XML subset the document uses: elements with
// double-quoted attributes separated by single spaces, and only spaces and
// newlines between tags. No text content, comments, declarations, document
// type lines, entities or CDATA; anything else is rejected.

using Attrs = std::vector<std::pair<std::string, std::string>>;

struct Element {
  std::string tag;
  Attrs attrs;
  bool self_closed = false;
  std::vector<Element> children;
};

// Where a tag (opening, closing or empty) starts, and how deep it sits.
struct TagPos {
  int line;
  int column;
  int depth;
};

struct Parsed {
  Element root;
  std::vector<TagPos> tags;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Returns the tree, or nullopt with *error set.
  std::optional<Parsed> Parse(std::string* error) {
    Parsed out;
    std::vector<Element> stack;
    bool have_root = false;
    while (true) {
      SkipSpace();
      if (pos_ == text_.size()) break;
      const char c = text_[pos_];
      if (c != '<') return Fail(error, "text outside a tag");
      const TagPos at{line_, column_, static_cast<int>(stack.size())};
      Advance();
      if (Peek() == '!' || Peek() == '?') return Fail(error, "declaration or comment");
      if (Peek() == '/') {
        Advance();
        std::string name;
        if (!ReadName(&name)) return Fail(error, "bad closing tag name");
        if (!Expect('>')) return Fail(error, "closing tag not ended by '>'");
        if (stack.empty() || stack.back().tag != name) return Fail(error, "unbalanced </" + name);
        out.tags.push_back({at.line, at.column, at.depth - 1});
        Element done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) {
          out.root = std::move(done);
        } else {
          stack.back().children.push_back(std::move(done));
        }
        continue;
      }
      if (stack.empty() && have_root) return Fail(error, "second root element");
      Element e;
      if (!ReadName(&e.tag)) return Fail(error, "bad tag name");
      while (Peek() == ' ') {
        Advance();
        std::string key, value;
        if (!ReadName(&key)) return Fail(error, "bad attribute name");
        if (!Expect('=') || !Expect('"')) return Fail(error, "attribute without quoted value");
        while (pos_ < text_.size() && text_[pos_] != '"') {
          const char v = text_[pos_];
          if (v == '<' || v == '&' || v == '\n' || v == '>') {
            return Fail(error, "bad character in attribute value");
          }
          value += v;
          Advance();
        }
        if (!Expect('"')) return Fail(error, "unterminated attribute value");
        for (const auto& [k, unused] : e.attrs) {
          if (k == key) return Fail(error, "duplicate attribute " + key);
        }
        e.attrs.emplace_back(std::move(key), std::move(value));
      }
      out.tags.push_back(at);
      if (Peek() == '/') {
        Advance();
        if (!Expect('>')) return Fail(error, "'/' not followed by '>'");
        e.self_closed = true;
        if (stack.empty()) {
          out.root = std::move(e);
          have_root = true;
        } else {
          stack.back().children.push_back(std::move(e));
        }
        continue;
      }
      if (!Expect('>')) return Fail(error, "tag not ended by '>'");
      if (stack.empty()) have_root = true;
      stack.push_back(std::move(e));
    }
    if (!stack.empty()) return Fail(error, "unclosed <" + stack.back().tag);
    if (!have_root) return Fail(error, "no root element");
    return out;
  }

 private:
  static std::optional<Parsed> Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return std::nullopt;
  }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void Advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  bool Expect(char c) {
    if (Peek() != c) return false;
    Advance();
    return true;
  }

  void SkipSpace() {
    while (Peek() == ' ' || Peek() == '\n') Advance();
  }

  bool ReadName(std::string* name) {
    auto first = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    auto rest = [&](char c) { return first(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
    if (!first(Peek())) return false;
    while (pos_ < text_.size() && rest(text_[pos_])) {
      *name += text_[pos_];
      Advance();
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 0;
};

Parsed MustParse(std::string_view text) {
  std::string error;
  std::optional<Parsed> parsed = Reader(text).Parse(&error);
  if (!parsed) ADD_FAILURE() << "not well-formed: " << error;
  return parsed.value_or(Parsed{});
}

// One element below an interface. `member` is empty for the interface's own
// children, otherwise the name of the method or signal the element sits in.
struct Row {
  std::string interface;
  std::string member;
  std::string tag;
  Attrs attrs;

  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << r.interface << " / " << (r.member.empty() ? "-" : r.member) << " / <" << r.tag;
  for (const auto& [k, v] : r.attrs) os << ' ' << k << "=\"" << v << '"';
  return os << '>';
}

constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kAsync = "org.freedesktop.DBus.GLib.Async";

Row Property(const char* iface, const char* name, const char* type, const char* access) {
  return {iface, "", "property", {{"name", name}, {"type", type}, {"access", access}}};
}
Row Method(const char* iface, const char* name) { return {iface, "", "method", {{"name", name}}}; }
Row Signal(const char* iface, const char* name) { return {iface, "", "signal", {{"name", name}}}; }
Row In(const char* iface, const char* member, const char* name, const char* type) {
  return {iface, member, "arg", {{"name", name}, {"type", type}, {"direction", "in"}}};
}
Row Out(const char* iface, const char* member, const char* name, const char* type) {
  return {iface, member, "arg", {{"name", name}, {"type", type}, {"direction", "out"}}};
}
Row SignalArg(const char* iface, const char* member, const char* name, const char* type) {
  return {iface, member, "arg", {{"name", name}, {"type", type}}};
}
Row Async(const char* iface, const char* member) {
  return {iface, member, "annotation", {{"name", kAsync}, {"value", "true"}}};
}

std::vector<Row> ExpectedRows() {
  const char* c = kCollection;
  const char* s = kService;
  const char* i = kIntrospectable;
  return {
      Property(c, "Label", "s", "readwrite"),
      Property(c, "Locked", "b", "read"),
      Property(c, "Created", "u", "read"),
      Method(c, "Delete"),
      Async(c, "Delete"),
      Method(c, "SearchItems"),
      In(c, "SearchItems", "attributes", "a{ss}"),
      Out(c, "SearchItems", "unlocked", "ao"),
      Out(c, "SearchItems", "locked", "ao"),
      Method(c, "CreateItem"),
      In(c, "CreateItem", "properties", "a{sv}"),
      In(c, "CreateItem", "secret", "(oayays)"),
      In(c, "CreateItem", "replace", "b"),
      Out(c, "CreateItem", "item", "o"),
      Async(c, "CreateItem"),
      Signal(c, "ItemCreated"),
      SignalArg(c, "ItemCreated", "item", "o"),
      Signal(c, "ItemDeleted"),
      SignalArg(c, "ItemDeleted", "item", "o"),
      Signal(c, "ItemChanged"),
      SignalArg(c, "ItemChanged", "item", "o"),

      Method(s, "OpenSession"),
      In(s, "OpenSession", "algorithm", "s"),
      In(s, "OpenSession", "input", "v"),
      Out(s, "OpenSession", "output", "v"),
      Out(s, "OpenSession", "session", "o"),
      Method(s, "SearchItems"),
      In(s, "SearchItems", "attributes", "a{ss}"),
      Out(s, "SearchItems", "unlocked", "ao"),
      Out(s, "SearchItems", "locked", "ao"),
      Method(s, "CreateCollection"),
      In(s, "CreateCollection", "properties", "a{sv}"),
      In(s, "CreateCollection", "alias", "s"),
      Out(s, "CreateCollection", "collection", "o"),
      Out(s, "CreateCollection", "prompt", "o"),
      Method(s, "Unlock"),
      In(s, "Unlock", "objects", "ao"),
      Out(s, "Unlock", "unlocked", "ao"),
      Out(s, "Unlock", "prompt", "o"),
      Method(s, "Lock"),
      In(s, "Lock", "objects", "ao"),
      Out(s, "Lock", "locked", "ao"),
      Out(s, "Lock", "prompt", "o"),
      Method(s, "GetSecrets"),
      In(s, "GetSecrets", "items", "ao"),
      In(s, "GetSecrets", "session", "o"),
      Out(s, "GetSecrets", "secrets", "a{o((oayays))}"),
      Method(s, "ReadAlias"),
      In(s, "ReadAlias", "name", "s"),
      Out(s, "ReadAlias", "collection", "o"),
      Method(s, "SetAlias"),
      In(s, "SetAlias", "name", "s"),
      In(s, "SetAlias", "collection", "o"),
      Property(s, "Collections", "ao", "read"),

      Method(i, "Introspect"),
      // The one arg whose direction comes before its type.
      {i, "Introspect", "arg", {{"name", "out"}, {"direction", "out"}, {"type", "s"}}},
  };
}

std::string NameOf(const Element& e) {
  for (const auto& [k, v] : e.attrs) {
    if (k == "name") return v;
  }
  return "";
}

// Flattens interface > member > detail into rows; deeper nesting is a failure.
std::vector<Row> Flatten(const Element& root) {
  std::vector<Row> rows;
  for (const Element& iface : root.children) {
    const std::string iname = NameOf(iface);
    for (const Element& member : iface.children) {
      rows.push_back({iname, "", member.tag, member.attrs});
      for (const Element& detail : member.children) {
        rows.push_back({iname, NameOf(member), detail.tag, detail.attrs});
        EXPECT_TRUE(detail.children.empty()) << "nested too deep under " << rows.back();
      }
    }
  }
  return rows;
}

TEST(IntrospectionDocument, StartsWithNewlineAndBareRootNode) {
  const std::string_view doc = xml::IntrospectionDocument();
  EXPECT_TRUE(doc.starts_with("\n<node>")) << doc.substr(0, 20);
  EXPECT_EQ(doc.find("<!DOCTYPE"), std::string_view::npos);
  EXPECT_EQ(doc.find("<?"), std::string_view::npos);
}

TEST(IntrospectionDocument, IsTheSameStorageOnEveryCall) {
  const std::string_view a = xml::IntrospectionDocument();
  const std::string_view b = xml::IntrospectionDocument();
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.size(), b.size());
  EXPECT_FALSE(a.empty());
}

TEST(IntrospectionDocument, HasThreeInterfacesInOrder) {
  const Parsed p = MustParse(xml::IntrospectionDocument());
  EXPECT_EQ(p.root.tag, "node");
  EXPECT_TRUE(p.root.attrs.empty()) << "root node must carry no attributes";
  std::vector<std::string> names;
  for (const Element& e : p.root.children) {
    EXPECT_EQ(e.tag, "interface");
    EXPECT_EQ(e.attrs, (Attrs{{"name", NameOf(e)}})) << "interface has only a name";
    names.push_back(NameOf(e));
  }
  EXPECT_EQ(names, (std::vector<std::string>{kCollection, kService, kIntrospectable}));
}

TEST(IntrospectionDocument, MembersMatchTableInOrder) {
  const Parsed p = MustParse(xml::IntrospectionDocument());
  const std::vector<Row> actual = Flatten(p.root);
  const std::vector<Row> expected = ExpectedRows();
  const size_t n = std::min(actual.size(), expected.size());
  for (size_t k = 0; k < n; ++k) {
    EXPECT_EQ(actual[k], expected[k]) << "at row " << k;
  }
  for (size_t k = n; k < actual.size(); ++k) ADD_FAILURE() << "unexpected " << actual[k];
  for (size_t k = n; k < expected.size(); ++k) ADD_FAILURE() << "missing " << expected[k];
}

TEST(IntrospectionDocument, LeafElementsAreEmptyAndOthersAreNot) {
  const Parsed p = MustParse(xml::IntrospectionDocument());
  // Allowed tags per depth, and whether that tag is written as "<x .../>".
  struct Kind {
    const char* tag;
    int depth;
    bool empty;
  };
  const std::vector<Kind> kinds = {
      {"interface", 1, false}, {"method", 2, false}, {"signal", 2, false},
      {"property", 2, true},   {"arg", 3, true},     {"annotation", 3, true},
  };
  auto check = [&](auto&& self, const Element& e, int depth) -> void {
    if (depth > 0) {
      const Kind* kind = nullptr;
      for (const Kind& k : kinds) {
        if (e.tag == k.tag && depth == k.depth) kind = &k;
      }
      ASSERT_NE(kind, nullptr) << "<" << e.tag << "> at depth " << depth;
      EXPECT_EQ(e.self_closed, kind->empty) << "<" << e.tag << " name=\"" << NameOf(e) << "\">";
      if (!kind->empty) {
        EXPECT_FALSE(e.children.empty()) << "<" << e.tag << "> with no content must use \"/>\"";
      }
    }
    for (const Element& c : e.children) self(self, c, depth + 1);
  };
  check(check, p.root, 0);
}

TEST(IntrospectionDocument, OneTagPerLineWithTwoSpaceIndent) {
  const std::string_view doc = xml::IntrospectionDocument();
  const Parsed p = MustParse(doc);
  std::set<int> lines;
  for (const TagPos& t : p.tags) {
    EXPECT_TRUE(lines.insert(t.line).second) << "two tags on line " << t.line;
    EXPECT_EQ(t.column, 2 * t.depth) << "line " << t.line;
  }
  // Nothing but the tag on a line: no trailing blanks, no blank lines inside.
  size_t start = 1;  // past the leading newline
  int line = 2;
  while (start < doc.size()) {
    size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    const std::string_view text = doc.substr(start, end - start);
    EXPECT_TRUE(lines.count(line)) << "line " << line << " holds no tag: '" << text << "'";
    EXPECT_TRUE(text.ends_with('>')) << "line " << line << ": '" << text << "'";
    start = end + 1;
    ++line;
  }
}

TEST(IntrospectionDocument, AcceptedByXmllint) {
  ASSERT_EQ(std::system("command -v xmllint >/dev/null 2>&1"), 0)
      << "no xmllint (libxml2-utils; scripts/lib.sh installs it)";
  char path[] = "/tmp/introspection_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << xml::IntrospectionDocument();
  }
  const int rc = std::system(("xmllint --noout " + std::string(path)).c_str());
  std::remove(path);
  EXPECT_EQ(rc, 0);
}

// The reader must reject what a real XML parser would, or the checks above
// prove nothing.
TEST(IntrospectionReader, RejectsMalformedInput) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"unclosed root", "<node>"},
      {"crossed tags", "<node><interface></node></interface>"},
      {"stray close", "<node></node></node>"},
      {"two roots", "<node/><node/>"},
      {"text content", "<node>x</node>"},
      {"doctype", "<!DOCTYPE node><node/>"},
      {"comment", "<node><!-- c --></node>"},
      {"declaration", "<?xml version=\"1.0\"?><node/>"},
      {"unquoted value", "<node><arg name=x/></node>"},
      {"single quotes", "<node><arg name='x'/></node>"},
      {"unterminated value", "<node><arg name=\"x/></node>"},
      {"duplicate attribute", "<node><arg name=\"a\" name=\"b\"/></node>"},
      {"slash without >", "<node><arg name=\"a\"/ ></node>"},
      {"entity in value", "<node><arg name=\"a&amp;\"/></node>"},
      {"tab indent", "<node>\t<arg/></node>"},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    std::string error;
    EXPECT_FALSE(Reader(text).Parse(&error).has_value()) << what;
  }
}

TEST(IntrospectionReader, ReadsNestingAttributesAndPositions) {
  const Parsed p =
      MustParse("\n<node>\n  <a x=\"1\" y=\"2\"/>\n  <b>\n    <c/>\n  </b>\n</node>\n");
  ASSERT_EQ(p.root.children.size(), 2u);
  EXPECT_EQ(p.root.children[0].attrs, (Attrs{{"x", "1"}, {"y", "2"}}));
  EXPECT_TRUE(p.root.children[0].self_closed);
  EXPECT_FALSE(p.root.children[1].self_closed);
  ASSERT_EQ(p.root.children[1].children.size(), 1u);
  ASSERT_EQ(p.tags.size(), 6u);
  EXPECT_EQ(p.tags[3].line, 5);
  EXPECT_EQ(p.tags[3].column, 4);
  EXPECT_EQ(p.tags[3].depth, 2);
  EXPECT_EQ(p.tags[4].depth, 1);  // </b>
}

}  // namespace
