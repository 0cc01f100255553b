#include "sockdispatch/framing.h"

namespace sockdispatch {

frame frame_until(std::string_view buffered, std::string_view delimiter, std::size_t max_body) {
    if (delimiter.empty()) return {frame_status::complete, 0, 0};
    // Only the bytes that may still begin a delimiter within the limit are searched.
    const std::size_t window = max_body + delimiter.size();
    const std::string_view searched = buffered.substr(0, window);
    const std::size_t at = searched.find(delimiter);
    if (at != std::string_view::npos) return {frame_status::complete, at, at + delimiter.size()};
    // Still possible only while what follows the limit begins a delimiter.
    if (buffered.size() > max_body &&
        delimiter.substr(0, buffered.size() - max_body) != buffered.substr(max_body))
        return {frame_status::too_long, 0, 0};
    return {};
}

}  // namespace sockdispatch
