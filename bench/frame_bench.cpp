// One whole frame of the demo on the host: the scene into the panel model,
// then the status band, as Main::update does it.
#include <benchmark/benchmark.h>

#include "app/main_state.h"
#include "platform/host/host_platform.h"
#include "engine/runtime.h"

namespace {

Main* makeDemo() {
    runtime::resetHeap();
    host::useSteppedClock(16);
    Main* m = runtime::make<Main>();
    m->init();
    return m;
}

void BM_Frame(benchmark::State& state) {
    Main* m = makeDemo();
    const int32_t frame = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        m->frame = frame;
        m->update();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(63)->Arg(125)->Arg(8388608);

void BM_SceneOnly(benchmark::State& state) {
    Main* m = makeDemo();
    for (auto _ : state) {
        m->drawRotationScene(110, 88);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 220 * 176);
}
BENCHMARK(BM_SceneOnly);

}  // namespace

BENCHMARK_MAIN();
