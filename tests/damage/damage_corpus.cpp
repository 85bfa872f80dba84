// Writes one damaged copy of a healthy database, or lists what the damage library finds in a file:
//   damage_corpus list HEALTHY RELATION
//   damage_corpus make HEALTHY KIND RELATION COPY        (KIND: 0..8, in the order of damage::kAllKinds)
// For probing the engine by hand; the tests build their corpus through the library itself.

#include "tests/support/damage.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  try {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "list" && argc == 4) {
      damage::Image image(argv[2]);
      const auto relation = static_cast<std::uint16_t>(std::atoi(argv[3]));
      std::printf("page size %u, %u pages, records per data page %u, data pages per pointer page %u%s\n",
                  image.PageSize(), image.PageCount(), damage::RecordsPerDataPage(image.PageSize()),
                  damage::DataPagesPerPointerPage(image.PageSize()), image.ReadOnly() ? ", read-only" : "");
      for (std::uint32_t page : image.PointerPages(relation))
        std::printf("pointer page %u: %zu data pages\n", page, image.PointerPageSlots(page).size());
      for (std::uint32_t page : image.DataPages(relation)) {
        int rows = 0;
        for (const auto& slot : image.Records(page)) rows += slot.IsRow();
        std::printf("data page %u: sequence %u, %zu lines, %d rows\n", page, image.DataPageSequence(page),
                    image.Records(page).size(), rows);
      }
      if (auto root = image.IndexRootPage(relation)) std::printf("index root page %u\n", *root);
      std::printf("b-tree pages:");
      for (std::uint32_t page : image.IndexPages(relation)) std::printf(" %u", page);
      std::printf("\nBLOB pages:");
      for (std::uint32_t page : image.BlobPages(relation)) std::printf(" %u", page);
      std::printf("\n");
      return 0;
    }
    if (verb == "make" && argc == 6) {
      damage::Image image(argv[2]);
      const int kind = std::atoi(argv[3]);
      if (kind < 0 || kind >= static_cast<int>(damage::kAllKinds.size())) throw std::runtime_error("no such kind");
      const auto made = damage::Apply(image, damage::kAllKinds[static_cast<std::size_t>(kind)],
                                      static_cast<std::uint16_t>(std::atoi(argv[4])));
      image.Save(argv[5]);
      std::printf("%s\n", made.description.c_str());
      return 0;
    }
    std::fprintf(stderr, "usage: damage_corpus list HEALTHY RELATION | make HEALTHY KIND RELATION COPY\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "damage_corpus: %s\n", e.what());
    return 1;
  }
}
