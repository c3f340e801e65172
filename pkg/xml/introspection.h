#pragma once

#include <string_view>

namespace xml {

/// The D-Bus introspection document that "Introspect" returns, unchanged, on
/// every published object. It is a fixed constant of the program: it starts
/// with a newline, has a single unnamed root "node" and no document-type line.
/// The view refers to static storage and stays valid for the program's life.
std::string_view IntrospectionDocument();

}  // namespace xml
