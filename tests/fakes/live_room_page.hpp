// The script of the live-room stand-in's pages, which makes the room page a client of the push
// channel as the site's own page is.
#pragma once

#include <string>

namespace tarnwick::fakes {

std::string live_room_page_script();

}  // namespace tarnwick::fakes
