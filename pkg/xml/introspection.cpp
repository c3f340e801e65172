/*
 * Keeps the introspection text as one compile-time constant and gives out a view of it. The text
 * is written by hand and not derived from the member tables, so a changed signature there does not
 * show up here, and an edit here changes only what clients are told. One document describes the
 * collection, service and introspection interfaces together, which is why the same text can be
 * served on each path. The raw literal needs its named delimiter: the text contains a closing
 * parenthesis followed by a quote, as in "(oayays)", and that would end a plain raw string early.
 */
#include "pkg/xml/introspection.h"

namespace xml {
namespace {

// Served as is. Some member types here differ from what the objects answer at
// run time (for instance "Locked" and "Created"); clients get this text
// verbatim, so it must not be "corrected" in place.
constexpr std::string_view kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Collection">
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="u" access="read"/>
    <method name="Delete">
      <annotation name="org.freedesktop.DBus.GLib.Async" value="true"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/>
      <annotation name="org.freedesktop.DBus.GLib.Async" value="true"/>
    </method>
    <signal name="ItemCreated">
      <arg name="item" type="o"/>
    </signal>
    <signal name="ItemDeleted">
      <arg name="item" type="o"/>
    </signal>
    <signal name="ItemChanged">
      <arg name="item" type="o"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="session" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o((oayays))}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="out" direction="out" type="s"/>
    </method>
  </interface>
</node>
)xml";

}  // namespace

// Returns a pointer and a length, so nothing is copied or allocated however often clients ask. The
// text never changes, so any thread may call this without a lock; the Introspect handler relies on
// that to answer while the state is held elsewhere. The length is that of the literal, with the
// line breaks at both ends included and the terminating null left out, so callers should pass the
// view on as it is and not treat data() as a separate string.
std::string_view IntrospectionDocument() { return kIntrospection; }

}  // namespace xml
