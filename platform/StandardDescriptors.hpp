#pragma once

namespace platform {

// Opens /dev/null on each of standard input, output and error that is closed,
// so that no descriptor the program opens later (its audio socket, say) takes
// their place and receives what is meant for them. Call it first in main,
// before anything opens a descriptor; false when one could not be filled.
bool fillClosedStandardDescriptors();

}  // namespace platform
