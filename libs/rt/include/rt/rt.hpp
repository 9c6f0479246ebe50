#pragma once
// Everything in the runtime layer.
#include "rt/blocking.hpp"
#include "rt/error.hpp"
#include "rt/join_set.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/signal.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
