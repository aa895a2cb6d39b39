#include "x86_64/Icon.hpp"

namespace AppIcon {

platform::Color color(uint32_t rgb, double alpha) {
    return {static_cast<double>((rgb >> 16) & 0xFF) / 255.0, static_cast<double>((rgb >> 8) & 0xFF) / 255.0,
            static_cast<double>(rgb & 0xFF) / 255.0, alpha};
}

}  // namespace AppIcon
