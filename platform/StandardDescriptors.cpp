#include "platform/StandardDescriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool fillClosedStandardDescriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free number, which is this one: the lower
        // ones are open by now. Not close-on-exec: standard descriptors are
        // inherited on purpose.
        const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != descriptor) {
            if (opened >= 0) {
                close(opened);
            }
            return false;
        }
    }
    return true;
}

}  // namespace platform
