// The stop request of interrupt.h.
#include "platform/interrupt.h"

namespace ombrix {

volatile std::sig_atomic_t stopSignal = 0;

} // namespace ombrix
