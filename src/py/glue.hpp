// The shared binding glue, in one include:
//   exit.hpp     exit safety (a daemon thread ended at shutdown is parked)
//   loading.hpp  where a module may be loaded (the main interpreter only)
//   toolkit.hpp  interned names, attributes, module globals, text
//   callout.hpp  every call into Python, exit-safe; kept errors; lock holder
//   checks.hpp   exact argument checks and conversions
//   bind.hpp     entry points and the one way to bind (def, function, make_class)
#pragma once

#include "bind.hpp"
#include "callout.hpp"
#include "checks.hpp"
#include "exit.hpp"
#include "loading.hpp"
#include "toolkit.hpp"
