// The shared binding glue, in one include:
//   exit.hpp     exit safety (a daemon thread ended at shutdown is parked)
//   toolkit.hpp  interned names, attributes, module globals, text
//   callout.hpp  every call into Python, exit-safe; kept errors; lock holder
//   checks.hpp   exact argument checks and conversions
//   bind.hpp     entry points and the one way to bind (def, function, make_class)
#pragma once

#include "bind.hpp"
#include "callout.hpp"
#include "checks.hpp"
#include "exit.hpp"
#include "toolkit.hpp"
