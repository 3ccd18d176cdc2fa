"""pip install ./python: the quorvel package, with libquorvel-core.so built by CMake from the
source tree around this directory. Offline: pip install --no-build-isolation --no-index ./python
(the build uses the setuptools already installed, CMake and a C++ compiler)."""

import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
VERSION = re.search(r'__version__ = "([^"]+)"', (HERE / "quorvel" / "__init__.py").read_text())[1]


class BuildWithNativeLibrary(build_py):
    """Builds the shared core alone (no tests, tools, JNI) and puts it inside the package."""

    def run(self):
        super().run()
        if not (SOURCE / "CMakeLists.txt").is_file():
            raise RuntimeError(f"the engine's source tree is not around {HERE}: "
                               "install from a checkout of libQuorvel")
        build = Path(self.get_finalized_command("build").build_temp) / "quorvel-core"
        options = ["-DCMAKE_BUILD_TYPE=Release", "-DQUORVEL_INSTALL=OFF", "-DQUORVEL_TESTS=OFF",
                   "-DQUORVEL_TOOLS=OFF", "-DQUORVEL_BENCH=OFF", "-DQUORVEL_JNI=OFF",
                   "-DQUORVEL_JAVA_TESTS=OFF"]
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build)] + options, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "quorvel_core_shared",
                        "-j", jobs], check=True)
        built = sorted(p for p in build.glob("libquorvel-core.so*") if not p.is_symlink())
        if not built:
            raise RuntimeError(f"CMake built no libquorvel-core.so in {build}")
        target = Path(self.build_lib) / "quorvel" / "_lib"
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target / built[0].name)


class NativeDistribution(Distribution):
    def has_ext_modules(self):  # the wheel holds a native library: tag it for this platform
        return True


setup(
    name="quorvel",
    version=VERSION,
    description="Data over sound: messages to sound and back (libQuorvel engine, ctypes)",
    license="Apache-2.0",
    packages=["quorvel"],
    python_requires=">=3.8",
    install_requires=["numpy"],
    cmdclass={"build_py": BuildWithNativeLibrary},
    distclass=NativeDistribution,
)
