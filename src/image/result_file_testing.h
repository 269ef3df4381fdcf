// The switch tests take to run the result writers' fallback: with mappings
// refused, ResultFile::map gives none, as on a file system it cannot use.
#pragma once

namespace kep {

void testing_refuse_mappings(bool refuse);

// Refuses mappings while it lives, when asked to.
class TestingRefusedMappings {
 public:
  explicit TestingRefusedMappings(bool refuse) : refuse_(refuse) {
    if (refuse_) testing_refuse_mappings(true);
  }
  ~TestingRefusedMappings() {
    if (refuse_) testing_refuse_mappings(false);
  }
  TestingRefusedMappings(const TestingRefusedMappings&) = delete;
  TestingRefusedMappings& operator=(const TestingRefusedMappings&) = delete;

 private:
  bool refuse_;
};

}  // namespace kep
