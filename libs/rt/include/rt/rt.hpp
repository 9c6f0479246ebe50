#pragma once
// Everything in the runtime layer.
#include "rt/error.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
