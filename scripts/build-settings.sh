# Sourced by the build scripts: settings every build folder of this checkout shares.
# ccache, when installed, keeps compiled files between builds of the same sources (a second run of
# the tests, another build folder with the same flags); paths are taken relative to the checkout,
# and the checkout's own folder is left out of the hash (ccache adds it whenever debug information
# is made, -g1 included), so another clone or worktree of the same sources shares the cache too.
farwick_cmake_launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  farwick_cmake_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The two build folders the scripts share. Line tables only (-g1): backtraces and sanitizer reports
# keep file and line, and full debug information made every compile about a quarter slower.
farwick_release_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
farwick_asan_build=(-DCMAKE_BUILD_TYPE=Debug -DFARWICK_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
