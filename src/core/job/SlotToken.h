// The build cycle's test slot, held by the job that runs in it: released exactly once, when the
// job lets it go or when the job is destroyed, however it ended.
#pragma once

#include <functional>
#include <utility>

class SlotToken {
  public:
    SlotToken() = default;
    explicit SlotToken(std::function<void()> release) : m_release(std::move(release)) {}
    ~SlotToken() { Release(); }
    SlotToken(SlotToken&& other) noexcept : m_release(std::exchange(other.m_release, nullptr)) {}
    SlotToken& operator=(SlotToken&& other) noexcept {
        if (this != &other) {
            Release();
            m_release = std::exchange(other.m_release, nullptr);
        }
        return *this;
    }
    SlotToken(const SlotToken&) = delete;
    SlotToken& operator=(const SlotToken&) = delete;

    bool Held() const { return static_cast<bool>(m_release); }
    void Release() {
        if (auto release = std::exchange(m_release, nullptr)) release();
    }

  private:
    std::function<void()> m_release;
};
