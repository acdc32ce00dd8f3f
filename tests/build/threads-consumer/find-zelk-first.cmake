# Given as CMAKE_PROJECT_INCLUDE, this stands for a project that calls
# find_package(Zelk) right after project(), before its find_package(Threads).
find_package(Zelk 0.1 REQUIRED CONFIG)
