// Module start-up for orvane._orvane.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_orvane, m) {
  m.attr("__all__") = nb::list();
}
