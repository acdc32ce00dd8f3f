# Given as CMAKE_PROJECT_INCLUDE, this stands for a project built with zelk's
# static library: it makes Threads::Threads link Zelk::zelk_static before it
# finds zelk, and zelk's package leaves that target as it is.
add_library(Threads::Threads INTERFACE IMPORTED)  # the static zelk, not the DLL
set_target_properties(Threads::Threads PROPERTIES INTERFACE_LINK_LIBRARIES Zelk::zelk_static)
find_package(Zelk 0.1 REQUIRED CONFIG)
