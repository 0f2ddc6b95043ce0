#pragma once
// What each session of a server builds its screen view, remote-desktop channel and file
// transfers from. An absent part leaves that service out: the phone is answered as if the hook
// were missing. The server's shared state holds them for its sessions.

#include "core/files/file_session.hpp"
#include "core/rdp/rdp_channel.hpp"
#include "core/view/view.hpp"

namespace quillmere::server {

struct SessionParts {
  view::RunView run_view;
  rdp_channel::MakeChannel rdp_channel;
  file_session::MakeFileSession file_session;
};

}  // namespace quillmere::server
