// Backends not built yet answer with nothing; each moves to its own file.
#include "platform/linux/factories.h"

namespace lorvi {
}  // namespace lorvi
