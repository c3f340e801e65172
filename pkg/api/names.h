// The names the daemon publishes and clients call it by: its bus name, its
// objects' paths, the interfaces they answer under and the property keys
// items are made with. Every other spelling of them refers here.
//
// "org.freedesktop.DBus.Peer" and "org.freedesktop.DBus.Introspectable" are
// the D-Bus layer's own (bus/dispatch/object_table.h).
#pragma once

namespace api {

inline constexpr char kBusName[] = "org.freedesktop.secrets";

/// The service object; the base every other path is formed from.
inline constexpr char kBasePath[] = "/org/freedesktop/secrets";
inline constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";

/// The default collection's object, and the interface its members answer
/// under (they answer with no interface named too).
inline constexpr char kCollectionPath[] = "/org/freedesktop/secrets/collection/default";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
/// What the property operations expect as their interface argument; no
/// object is registered under it.
inline constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
inline constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";

/// The path the service refers to the default collection by, and its alias.
inline constexpr char kDefaultAliasPath[] = "/org/freedesktop/secrets/aliases/default";
inline constexpr char kDefaultAlias[] = "default";
/// The one session path OpenSession hands out.
inline constexpr char kSessionPath[] = "/org/freedesktop/secrets/session/1";

/// CreateItem's property keys.
inline constexpr char kAttributesProperty[] = "org.freedesktop.Secret.Item.Attributes";
inline constexpr char kLabelProperty[] = "org.freedesktop.Secret.Item.Label";

}  // namespace api
