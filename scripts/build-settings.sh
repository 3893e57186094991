# Sourced by the build scripts: settings every build folder of this checkout shares.
# ccache, when installed, keeps compiled files between builds of the same sources (a second run of
# the tests, another build folder with the same flags); paths are taken relative to the checkout.
farwick_cmake_launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  farwick_cmake_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
