// The API front end as a program: the key commands and the server.
#pragma once

namespace gw::apigate {

// The program: its command line, then the command or the server.
int apigate_main(int argc, char** argv);

// "apigate key create NAME | list | revoke ID"; the exit status.
int key_command(int argc, char** argv);
// "apigate admin-password [NAME]": the web GUI's password from stdin.
int admin_password_command(int argc, char** argv);
// Runs the server until SIGTERM or SIGINT; the exit status.
int run_server();

}  // namespace gw::apigate
