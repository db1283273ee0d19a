#pragma once

// Owning handles for GLib's objects, variants and errors, and GVariant type strings.
#include <gio/gio.h>

#include <memory>

namespace rh::glib {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A GVariant type from its type string ("a{sv}"), as G_VARIANT_TYPE does without its C cast.
inline const GVariantType* type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

}  // namespace rh::glib
