#include "sockdispatch/host/framing.h"

#include <cstdint>

namespace sockdispatch {

frame frame_until(std::string_view buffered, std::string_view delimiter, std::size_t max_body) {
    if (delimiter.empty()) return {frame_status::complete, 0, 0};
    // Only the bytes that may still begin a delimiter within the limit are
    // searched; saturated, so a limit near SIZE_MAX (none) does not wrap it.
    const std::size_t window =
        max_body > SIZE_MAX - delimiter.size() ? SIZE_MAX : max_body + delimiter.size();
    const std::string_view searched = buffered.substr(0, window);
    const std::size_t at = searched.find(delimiter);
    if (at != std::string_view::npos) return {frame_status::complete, at, at + delimiter.size()};
    if (buffered.size() <= max_body) return {};
    // Still possible only while a delimiter that begins within the limit runs
    // past the buffered bytes, so begins in their last delimiter.size() - 1.
    const std::size_t tail = delimiter.size() - 1;
    const std::size_t from = buffered.size() > tail ? buffered.size() - tail : 0;
    for (std::size_t start = from; start <= max_body; ++start) {
        if (buffered.substr(start) == delimiter.substr(0, buffered.size() - start)) return {};
    }
    return {frame_status::too_long, 0, 0};
}

}  // namespace sockdispatch
