// Helpers of the exec step that the class registrations share.
// Thread-safety: exec step only, interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane::python {

namespace nb = nanobind;

// Appends `name` to the module's `__all__` (creating it on first use).
void add_name(nb::module_& m, const char* name);
// add_name, then sets the attribute.
void add_object(nb::module_& m, const char* name, nb::handle value);

// The module the classes belong to (their `__module__`).
inline constexpr const char* kModuleName = "orvane._orvane";

// Class type names: the step classes and Executor are named
// "orvane._orvane.<Class>" (call this right after creating the class); every
// other class keeps its bare name, which is what the class binding gives it.
void qualify_type_name(nb::handle cls);

// Classes in their places of the `__all__` order, from PyQueue to AttachedSteps.
void register_classes_first(nb::module_& m);

}  // namespace orvane::python
