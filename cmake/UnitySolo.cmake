# Source files of the engine's libraries compiled on their own rather than in a group (see
# BREVANTO_UNITY_LIBS). A group is a run of eight files of a folder in name order, so adding or
# moving a file changes the groups after it. Files of a group share one translation unit, so
# their file-local names (in an unnamed namespace, static, a namespace alias or a using
# declaration at file scope) must differ from each other's and from the names their
# neighbours' headers declare. Listed are only the files that cannot join a group: classes
# holding file-local types (-Wsubobject-linkage), system headers that clash with a
# neighbour's (<net/if.h> and <linux/if.h>), and a file built with a definition of its own. A
# new clash fails the build with "redefinition of ... {anonymous}::<name>", an ambiguous name
# or a conflicting declaration: give the name a form of its own. -DBREVANTO_UNITY_LIBS=OFF
# compiles every file alone. base/timefunc.cc is also built into the command-line client's
# library, so that a program linking both takes its functions from one object alone;
# app/api/commands_stats.cc gets the developer commands' definition of its own. Paths are
# relative to the folder of the library's CMakeLists.txt: a library of a subfolder marks its
# own (desktop/ui/CMakeLists.txt).
set(BREVANTO_UNITY_SOLO
    app/api/commands_stats.cc
    base/timefunc.cc
    net/base/multi_flow_sent_queue.cc
    packetfiltering/dnscache.cc
    proxyproto/proxy_device.cc
    webrtc/packet_reordering_buffer.cc
)
