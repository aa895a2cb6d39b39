// A plain grey, opaque shared-memory buffer for the tests' own Wayland
// windows: what a window needs to be mapped, and nothing a screenshot could
// mistake for a curtain.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

inline wl_buffer* greyBuffer(wl_shm* shm, int width, int height) {
    int stride = width * 4, size = stride * height;
    int fd = memfd_create("grey", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, size) != 0) {
        close(fd);
        return nullptr;
    }
    if (void* pixels = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); pixels != MAP_FAILED) {
        std::memset(pixels, 0x80, size_t(size));  // grey, opaque in XRGB
        munmap(pixels, size_t(size));
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}
