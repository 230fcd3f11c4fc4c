// The exception model against the architecture (ARMv6-M and the
// Cortex-M0+), case by case: small programs in RAM with their handlers,
// each run to its end, then the registers the handlers saved, the frames
// they found on the stack and the cycles at which each instruction began.
// The cycles are the model's figures: entry 15 (17 with the vector read
// from flash), the frame stacked in the first 8 of them, return 10,
// tail-chaining 7 (9 with the vector in flash), a store taking effect at
// the end of its last cycle.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/fwemu/thumb_board.h"

namespace {

using namespace thumb;
namespace chip = fwemu::chip;

constexpr uint32_t TOP = chip::RAM_END;  // the initial stack pointer (8-byte aligned)
constexpr uint32_t PROG = 0x10001000;    // Thread mode's code
constexpr uint32_t H_HARDFAULT = 0x10001400, H_SVC = 0x10001500, H_PENDSV = 0x10001600, H_TICK = 0x10001700,
                   H_IRQ0 = 0x10001800, H_IRQ1 = 0x10001900;
constexpr uint32_t SAVE = 0x10003000;      // where handlers save what they saw
constexpr uint32_t RAM_TABLE = 0x10002000;  // a vector table for VTOR
constexpr uint32_t NO_PASS = 0x1F0;         // a pass address nothing reaches
constexpr uint32_t PAINT = 0xA5A5A5A5;      // RAM as the reset leaves it

constexpr uint32_t SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018, NVIC_ISER = 0xE000E100, NVIC_ISPR = 0xE000E200,
                   NVIC_IPR0 = 0xE000E400, ICSR = 0xE000ED04, VTOR = 0xE000ED08, SCR = 0xE000ED10, SHPR3 = 0xE000ED20;
constexpr uint32_t GPIO_NOT0 = 0xA0002300, GPIO_SET0 = 0xA0002200;
constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1, EXC_RETURN_THREAD = 0xFFFFFFF9;

constexpr uint16_t SEV = 0xBF40, WFE = 0xBF20, B_SELF = 0xE7FE;
constexpr uint16_t push(int list) { return static_cast<uint16_t>(0xB400 | list); }
constexpr uint16_t svc(int n) { return static_cast<uint16_t>(0xDF00 | n); }
constexpr uint16_t movFromSp(int rd) { return static_cast<uint16_t>(0x4668 | rd); }  // mov rd, sp
constexpr uint16_t movFromLr(int rd) { return static_cast<uint16_t>(0x4670 | rd); }  // mov rd, lr
constexpr uint16_t ldrSp(int rt, int imm) { return static_cast<uint16_t>(0x9800 | rt << 8 | imm / 4); }

// Code in RAM with its literals in a pool after it.
struct Asm : Code {
    explicit Asm(uint32_t at) : Code(at), pool(at + 0xC0) {}
    uint32_t pool;
    std::map<uint32_t, uint32_t> pooled;  // value -> its address
    // The address of the next instruction, named.
    uint32_t mark() const { return here(); }
    Asm& lit(int rt, uint32_t value) {
        auto it = pooled.find(value);
        if (it == pooled.end()) {
            it = pooled.emplace(value, pool).first;
            literals.push_back({pool, value});
            pool += 4;
        }
        ldrLiteral(rt, it->second);
        return *this;
    }
    // *address = value, through r6 and r7 (in a handler r0 and r1, which
    // the frame keeps).
    Asm& poke(uint32_t address, uint32_t value, int ra = 6, int rv = 7) {
        lit(ra, address).lit(rv, value);
        *this << str(rv, ra, 0);
        return *this;
    }
    Asm& handlerPoke(uint32_t address, uint32_t value) { return poke(address, value, 0, 1); }
    // Saves `rs` at SAVE + offset, through r1.
    Asm& save(int rs, uint32_t offset) {
        lit(1, SAVE + offset);
        *this << str(rs, 1, 0);
        return *this;
    }
    Asm& op(uint16_t h) {
        *this << h;
        return *this;
    }
};

// SysTick started from 0 with reload `reload`, its interrupt on: the store
// that enables it is `start` (the counter reaches 0 3 + reload cycles after
// that store begins: the store's 2 cycles, its effect at their end, the
// reload loaded a cycle later).
void startTick(Asm& a, uint32_t reload, uint32_t& start) {
    a.poke(SYST_RVR, reload).poke(SYST_CVR, 0);
    a.lit(6, thumb::SYST_CSR) << movs(7, 7);
    start = a.mark();
    a << str(7, 6, 0);
}

// SysTick stopped and its pending state cleared (a short period may have
// pended it again), then what `more` adds, then the return.
Asm tickHandler(const std::function<void(Asm&)>& more = nullptr) {
    Asm h{H_TICK};
    h.handlerPoke(thumb::SYST_CSR, 0).handlerPoke(ICSR, 1u << 25);
    if (more)
        more(h);
    h << bx(14);
    return h;
}

// Saves SP at `offset`, LR at offset + 4 and the stacked PC at offset + 8,
// then returns.
Asm savingHandler(uint32_t at, uint32_t offset) {
    Asm h{at};
    h << movFromSp(0);
    h.save(0, offset);
    h << movFromLr(0);
    h.save(0, offset + 4);
    h << ldrSp(0, 24);
    h.save(0, offset + 8);
    h << bx(14);
    return h;
}

class Bench {
public:
    // The vector table in flash names the handlers' addresses; a copy of
    // it lies in RAM at RAM_TABLE, for VTOR.
    explicit Bench(const std::vector<const Asm*>& code, uint32_t passAddress = NO_PASS, bool profile = false,
                   bool faultsTakeHandler = false) {
        std::vector<uint8_t> flash(0x400, 0xFF);
        auto put32 = [&](uint32_t at, uint32_t v) { memcpy(&flash[at], &v, 4); };
        put32(0, TOP);
        put32(4, 0x100 | 1);
        const std::pair<int, uint32_t> vectors[] = {{3, H_HARDFAULT}, {11, H_SVC}, {14, H_PENDSV},
                                                    {15, H_TICK},     {16, H_IRQ0}, {17, H_IRQ1}};
        for (const auto& [n, at] : vectors)
            put32(4 * n, at | 1);
        const uint16_t reset[] = {0x4b00, 0x4718};  // ldr r3, [pc, #0]; bx r3
        memcpy(&flash[0x100], reset, sizeof reset);
        put32(0x104, PROG | 1);
        std::vector<uint8_t> table(flash.begin(), flash.begin() + 0x48);
        image_ = fwemu::ElfImage::fromFlash(flash);
        fwemu::EmulatorConfig config;
        config.passAddress = passAddress;
        config.stackBottom = chip::RAM_BASE;
        config.profile = profile;
        config.faultsTakeHandler = faultsTakeHandler;
        std::string error;
        emulator_ = Emulator::create(*image_, chip_, config, error);
        EXPECT_TRUE(emulator_) << error;
        emulator_->setProfiling(profile);
        for (const Asm* a : code) {
            EXPECT_TRUE(emulator_->debugWrite(a->base, reinterpret_cast<const uint8_t*>(a->h.data()),
                                              2 * static_cast<uint32_t>(a->h.size())));
            for (const auto& [at, w] : a->literals)
                EXPECT_TRUE(emulator_->debugWrite(at, reinterpret_cast<const uint8_t*>(&w), 4));
        }
        emulator_->debugWrite(RAM_TABLE, table.data(), static_cast<uint32_t>(table.size()));
    }

    // Runs a pass (from one entry of the pass address to the next).
    void pass() {
        trace_.clear();
        emulator_->setInstructionTrace(&trace_);
        std::string fault;
        EXPECT_TRUE(emulator_->runPass(fault)) << fault;
        emulator_->setInstructionTrace(nullptr);
    }
    // Runs to its end, which is a fault; its line.
    std::string runToFault() {
        emulator_->setInstructionTrace(&trace_);
        std::string fault;
        const auto stop = emulator_->debugRun(false, true, 0, fault);
        emulator_->setInstructionTrace(nullptr);
        EXPECT_EQ(stop.kind, Emulator::StopKind::Faulted);
        return fault;
    }
    // Runs to the breakpoint at `end`, or for `slice` cycles.
    void run(uint32_t end, uint64_t slice = 0) {
        emulator_->addBreakpoint(end);
        emulator_->setInstructionTrace(&trace_);
        std::string fault;
        const auto stop = emulator_->debugRun(false, true, slice, fault);
        emulator_->setInstructionTrace(nullptr);
        EXPECT_NE(stop.kind, Emulator::StopKind::Faulted) << fault;
        if (!slice) {
            EXPECT_EQ(emulator_->coreRegister(15), end) << "the run did not reach its end";
        }
    }
    // The cycle at which the `nth` run (from 0) of the instruction at `pc` began.
    uint64_t at(uint32_t pc, int nth = 0) const {
        for (const auto& t : trace_)
            if (t.pc == pc && nth-- == 0)
                return t.cycle;
        ADD_FAILURE() << std::hex << pc << " did not run (that often)";
        return 0;
    }
    int runs(uint32_t pc) const {
        int n = 0;
        for (const auto& t : trace_)
            n += t.pc == pc;
        return n;
    }
    uint32_t word(uint32_t address) const { return emulator_->readWord(address); }
    uint32_t saved(uint32_t offset) const { return word(SAVE + offset); }
    uint32_t peripheral(uint32_t address) {
        uint32_t v = 0;
        EXPECT_EQ(chip_.peek(address, emulator_->cycles(), v), nullptr);
        return v;
    }
    Emulator& emulator() { return *emulator_; }

private:
    Panel panel_;
    fwemu::Chip chip_{panel_, [](uint8_t) {}};
    std::unique_ptr<fwemu::ElfImage> image_;
    std::unique_ptr<Emulator> emulator_;
    std::vector<Emulator::TracedInstruction> trace_;
};

struct Case {
    const char* what;
    std::function<void()> run;
};

const Case CASES[] = {
    {"late arrival: SysTick (priority 0) due 3 cycles into IRQ0's entry (priority 2) takes it over: one frame, "
     "SysTick's handler 17 cycles after the entry began, IRQ0 tail-chained 9 cycles after its return",
     [] {
         Asm p{PROG};
         p.poke(NVIC_IPR0, 0x80).poke(NVIC_ISER, 1);
         uint32_t start = 0;
         p.lit(2, NVIC_ISPR) << movs(3, 1);
         startTick(p, 4, start);  // due at start + 7
         const uint32_t pend = p.mark();
         p << str(3, 2, 0);  // IRQ0 pending from start + 4: its entry begins there
         const uint32_t back = p.mark();
         p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         const Asm irq = savingHandler(H_IRQ0, 0);
         Bench b({&p, &t, &irq});
         b.run(end);
         EXPECT_EQ(b.at(pend), b.at(start) + 2);
         EXPECT_EQ(b.at(H_TICK), b.at(start) + 4 + 17) << "SysTick's vector first, at the entry's cost";
         const uint32_t tickReturn = H_TICK + 2 * static_cast<uint32_t>(t.h.size()) - 2;
         EXPECT_EQ(b.at(H_IRQ0), b.at(tickReturn) + 2 + 9) << "IRQ0 tail-chained";
         EXPECT_LT(b.at(H_IRQ0), b.at(back)) << "IRQ0 ran before the interrupted code went on";
         EXPECT_EQ(b.saved(0), TOP - 32) << "IRQ0 runs on the one frame";
         EXPECT_EQ(b.saved(4), EXC_RETURN_THREAD);
         EXPECT_EQ(b.saved(8), back) << "the frame returns after the store";
         EXPECT_EQ(b.word(TOP - 64 + 24), PAINT) << "no second frame";
     }},
    {"PendSV pended by SysTick's handler is tail-chained: its handler 2 + 9 cycles after the BX LR begins, on the "
     "same frame",
     [] {
         Asm p{PROG};
         uint32_t start = 0;
         startTick(p, 40, start);
         for (int i = 0; i < 60; ++i)
             p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler([](Asm& h) { h.handlerPoke(ICSR, 1u << 28); });
         const Asm pendsv = savingHandler(H_PENDSV, 0);
         Bench b({&p, &t, &pendsv}, NO_PASS, true);
         b.run(end);
         // Profiled: the return's cycles the SysTick handler's, the chain's
         // PendSV's, none twice.
         const fwemu::Profile& prof = b.emulator().profile();
         EXPECT_EQ(prof.total[fwemu::Profile::CYCLES], b.emulator().cycles());
         const uint64_t pendsvCycles = prof.nodes.size() > 0 ? [&] {
             uint64_t sum = 0;
             for (const auto& n : prof.nodes)
                 if (n.function == prof.exception(14))
                     sum += n.self[fwemu::Profile::CYCLES];
             return sum;
         }() : 0;
         EXPECT_EQ(pendsvCycles, 9u) << "PendSV's own frame: the chain";
         EXPECT_EQ(b.at(H_TICK), b.at(start) + 3 + 40 + 17);
         const uint32_t tickReturn = H_TICK + 2 * static_cast<uint32_t>(t.h.size()) - 2;
         EXPECT_EQ(b.at(H_PENDSV), b.at(tickReturn) + 2 + 9);
         EXPECT_EQ(b.saved(0), TOP - 32);
         EXPECT_EQ(b.saved(4), EXC_RETURN_THREAD);
     }},
    {"nesting by priority: IRQ0 (0) pended in SysTick's handler (1) preempts it on a second frame; IRQ1 (1), "
     "pended there too, waits and is tail-chained after SysTick's return",
     [] {
         Asm p{PROG};
         p.poke(SHPR3, 0x40000000).poke(NVIC_IPR0, 0x4000).poke(NVIC_ISER, 3);
         uint32_t start = 0;
         startTick(p, 30, start);
         for (int i = 0; i < 40; ++i)
             p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         uint32_t pend0 = 0;
         const Asm t = tickHandler([&](Asm& h) {
             h.lit(2, NVIC_ISPR) << movs(3, 1);
             pend0 = h.mark();
             h << str(3, 2, 0) << movs(3, 2) << str(3, 2, 0);
         });
         const Asm irq0 = savingHandler(H_IRQ0, 0);
         const Asm irq1 = savingHandler(H_IRQ1, 16);
         Bench b({&p, &t, &irq0, &irq1});
         b.run(end);
         EXPECT_EQ(b.at(H_IRQ0), b.at(pend0) + 2 + 17) << "taken right after the store";
         EXPECT_EQ(b.saved(0), TOP - 64) << "a frame of its own, below SysTick's";
         EXPECT_EQ(b.saved(4), EXC_RETURN_HANDLER);
         EXPECT_EQ(b.saved(8), pend0 + 2);
         const uint32_t tickReturn = H_TICK + 2 * static_cast<uint32_t>(t.h.size()) - 2;
         EXPECT_EQ(b.at(H_IRQ1), b.at(tickReturn) + 2 + 9);
         EXPECT_EQ(b.saved(16), TOP - 32);
         EXPECT_EQ(b.saved(20), EXC_RETURN_THREAD);
     }},
    {"SVC from Thread mode: SVCall 1 + 17 cycles on, the frame returning after the SVC",
     [] {
         Asm p{PROG};
         const uint32_t call = p.mark();
         p << svc(5);
         const uint32_t back = p.mark();
         p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm h = savingHandler(H_SVC, 0);
         Bench b({&p, &h});
         b.run(end);
         EXPECT_EQ(b.at(H_SVC), b.at(call) + 1 + 17);
         EXPECT_EQ(b.saved(0), TOP - 32);
         EXPECT_EQ(b.saved(4), EXC_RETURN_THREAD);
         EXPECT_EQ(b.saved(8), back);
     }},
    {"SVC in a handler of SVCall's priority escalates to HardFault, which returns after the SVC",
     [] {
         Asm p{PROG};
         uint32_t start = 0;
         startTick(p, 20, start);
         for (int i = 0; i < 30; ++i)
             p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         uint32_t call = 0;
         const Asm t = tickHandler([&](Asm& h) {
             call = h.mark();
             h << svc(1);
         });
         const Asm hard = savingHandler(H_HARDFAULT, 0);
         const Asm svcall = savingHandler(H_SVC, 16);
         Bench b({&p, &t, &hard, &svcall});
         b.run(end);
         EXPECT_EQ(b.at(H_HARDFAULT), b.at(call) + 1 + 17);
         EXPECT_EQ(b.runs(H_SVC), 0);
         EXPECT_EQ(b.saved(0), TOP - 64);
         EXPECT_EQ(b.saved(4), EXC_RETURN_HANDLER);
         EXPECT_EQ(b.saved(8), call + 2);
     }},
    {"SVC with PRIMASK set escalates to HardFault (which PRIMASK does not hold back)",
     [] {
         Asm p{PROG};
         p << CPSID;
         const uint32_t call = p.mark();
         p << svc(2);
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm hard = savingHandler(H_HARDFAULT, 0);
         Bench b({&p, &hard});
         b.run(end);
         EXPECT_EQ(b.at(H_HARDFAULT), b.at(call) + 1 + 17);
         EXPECT_EQ(b.saved(4), EXC_RETURN_THREAD);
         EXPECT_EQ(b.saved(8), call + 2);
     }},
    {"SysTick with RVR = 0: enabled from 0 it stays at 0, reads 0, sets no COUNTFLAG and pends nothing",
     [] {
         Asm p{PROG};
         uint32_t start = 0;
         startTick(p, 0, start);
         for (int i = 0; i < 20; ++i)
             p << NOP;
         p.lit(0, thumb::SYST_CSR) << ldr(4, 0, 8) << ldr(5, 0, 0);
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.emulator().coreRegister(4), 0u) << "CVR";
         EXPECT_EQ(b.emulator().coreRegister(5), 7u) << "CSR: no COUNTFLAG";
         EXPECT_EQ(b.runs(H_TICK), 0);
     }},
    {"the vector table in RAM (VTOR): entry 15 cycles, no flash wait on the vector",
     [] {
         Asm p{PROG};
         p.poke(VTOR, RAM_TABLE);
         uint32_t start = 0;
         startTick(p, 40, start);
         for (int i = 0; i < 50; ++i)
             p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.at(H_TICK), b.at(start) + 3 + 40 + 15);
     }},
    {"a store to SysTick takes effect at the end of its cycle: a load right after it reads the reload just loaded",
     [] {
         Asm p{PROG};
         p.poke(SYST_RVR, 100).poke(SYST_CVR, 0);
         p.lit(0, thumb::SYST_CSR) << movs(1, 5);
         p << str(1, 0, 0) << ldr(2, 0, 8);
         const uint32_t end = p.mark();
         p << B_SELF;
         Bench b({&p});
         b.run(end);
         EXPECT_EQ(b.emulator().coreRegister(2), 100u);
     }},
    {"WFE after SEV goes straight on, clearing the event; the next WFE sleeps until SysTick",
     [] {
         Asm p{PROG};
         uint32_t start = 0;
         startTick(p, 200, start);
         p << SEV;
         const uint32_t first = p.mark();
         p << WFE;
         const uint32_t after = p.mark();
         p << NOP;
         const uint32_t second = p.mark();
         p << WFE;
         const uint32_t woken = p.mark();
         p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.at(after), b.at(first) + 1);
         EXPECT_EQ(b.at(H_TICK), b.at(start) + 3 + 200 + 17);
         EXPECT_GT(b.at(woken), b.at(H_TICK));
         EXPECT_LT(b.at(second), b.at(H_TICK));
     }},
    {"WFE with PRIMASK set is woken by SysTick newly pending when SCR.SEVONPEND is set, and goes on without taking it",
     [] {
         Asm p{PROG};
         p.poke(SCR, 1u << 4);
         p << CPSID;
         uint32_t start = 0;
         startTick(p, 40, start);
         p << WFE;
         const uint32_t woken = p.mark();
         p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.at(woken), b.at(start) + 3 + 40);
         EXPECT_EQ(b.runs(H_TICK), 0);
     }},
    {"WFE after an exception return goes straight on: the return set the event register",
     [] {
         Asm p{PROG};
         uint32_t start = 0;
         startTick(p, 50, start);
         p << WFI;
         const uint32_t wfe = p.mark();
         p << WFE;
         const uint32_t after = p.mark();
         p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.at(after), b.at(wfe) + 1);
     }},
    {"WFI in SysTick's handler with IRQ0 of the same priority pending does not wake: the core sleeps on",
     [] {
         Asm p{PROG};
         p.poke(NVIC_ISER, 1);
         uint32_t start = 0;
         startTick(p, 20, start);
         for (int i = 0; i < 30; ++i)
             p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         uint32_t woken = 0;
         const Asm t = tickHandler([&](Asm& h) {
             h.handlerPoke(NVIC_ISPR, 1) << WFI;
             woken = h.mark();
             h << NOP;
         });
         Bench b({&p, &t});
         b.run(end, 20000);
         EXPECT_EQ(b.runs(woken), 0) << "the instruction after WFI ran";
         EXPECT_EQ(b.emulator().coreRegister(15), woken);
         EXPECT_GE(b.emulator().cycles(), 20000u);
     }},
    {"WFI with PRIMASK set wakes at SysTick's zero and goes on without taking it",
     [] {
         Asm p{PROG};
         p << CPSID;
         uint32_t start = 0;
         startTick(p, 30, start);
         p << WFI;
         const uint32_t woken = p.mark();
         p << NOP;
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler();
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.at(woken), b.at(start) + 3 + 30);
         EXPECT_EQ(b.runs(H_TICK), 0);
     }},
    {"a PUSH abandoned when SysTick falls in its stores: 3 of 8 stores made, the frame returning to the PUSH, "
     "which runs again from its start",
     [] {
         Asm p{PROG};
         for (int r = 0; r < 6; ++r)
             p << movs(r, 0x10 + r);
         uint32_t start = 0;
         startTick(p, 3, start);  // due at start + 6, in the PUSH's fourth store
         const uint32_t pushAt = p.mark();
         p << push(0xFF);
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler([](Asm& h) {
             h << ldrSp(0, 24);
             h.save(0, 0);
         });
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.at(H_TICK), b.at(pushAt) + 4 + 17) << "the entry at the interrupt's cycle, not after the PUSH";
         EXPECT_EQ(b.saved(0), pushAt) << "the stacked PC";
         EXPECT_EQ(b.runs(pushAt), 2);
         EXPECT_EQ(b.emulator().cycles(), b.at(pushAt, 1) + 9);
         EXPECT_EQ(b.emulator().coreRegister(13), TOP - 32);
         for (int r = 0; r < 6; ++r)
             EXPECT_EQ(b.word(TOP - 32 + 4 * r), 0x10u + r) << "r" << r << " pushed";
     }},
    {"an STM to GPIO abandoned after its first store repeats that store when it runs again",
     [] {
         Asm p{PROG};
         p.lit(0, GPIO_NOT0) << movs(1, 1) << movs(2, 1);
         uint32_t start = 0;
         startTick(p, 1, start);  // due at start + 4: the STM's second store
         const uint32_t stmAt = p.mark();
         p << stm(0, 0x06);
         const uint32_t end = p.mark();
         p << B_SELF;
         const Asm t = tickHandler([](Asm& h) {
             h << ldrSp(0, 24);
             h.save(0, 0);
         });
         Bench b({&p, &t});
         b.run(end);
         EXPECT_EQ(b.saved(0), stmAt);
         EXPECT_EQ(b.at(H_TICK), b.at(stmAt) + 2 + 17);
         EXPECT_EQ(b.runs(stmAt), 2);
         EXPECT_EQ(b.peripheral(GPIO_SET0) & 1, 0u) << "port 0's NOT stored twice: pin 0 toggled back";
         EXPECT_EQ(b.peripheral(GPIO_SET0 + 4) & 1, 1u) << "port 1's once";
         EXPECT_EQ(b.emulator().coreRegister(0), GPIO_NOT0 + 8);
     }},
};

// The pass's first instruction abandoned by an interrupt and run again after
// it is still the one entry of the pass: every pass holds the loop's body.
TEST(FwemuExceptions, ThePassStartAbandonedAndRestartedIsOneEntry) {
    int restarts = 0;
    for (uint32_t reload : {97u, 98u, 101u, 103u}) {
        Asm p{PROG};
        uint32_t start = 0;
        startTick(p, reload, start);
        const uint32_t loop = p.mark();
        p << push(0xFF);
        const uint32_t popAt = p.mark();
        p << static_cast<uint16_t>(0xBCFF);  // pop {r0-r7}
        p.branch(AL, loop);
        Asm t{H_TICK};
        t << bx(14);
        Bench b({&p, &t}, loop);
        for (int i = 0; i < 60; ++i) {
            b.pass();
            if (i == 0)
                continue;  // to the loop's first entry
            EXPECT_EQ(b.runs(popAt + 2), 1) << "reload " << reload << ", pass " << i << ": the loop's branch back";
            restarts += b.runs(loop) - 1;
        }
    }
    EXPECT_GT(restarts, 0) << "no interrupt fell in the PUSH: the case shows nothing";
}

// A snapshot taken asleep in WFE keeps the sleep's kind: with PRIMASK set
// SysTick's zero wakes WFI but not WFE, before and after the restore.
TEST(FwemuExceptions, ASnapshotAsleepInWfeSleepsOnAfterItsRestore) {
    Asm p{PROG};
    p << CPSID;
    uint32_t start = 0;
    startTick(p, 300, start);
    p << WFE;
    const uint32_t woken = p.mark();
    p << NOP;
    const uint32_t end = p.mark();
    p << B_SELF;
    const Asm t = tickHandler();
    Bench first({&p, &t});
    first.run(end, 100);
    ASSERT_EQ(first.emulator().coreRegister(15), woken);
    std::vector<uint8_t> state;
    first.emulator().saveState(state);
    Bench second({&p, &t});
    std::string error;
    ASSERT_TRUE(second.emulator().loadState(state.data(), state.size(), error)) << error;
    second.run(end, 5000);
    EXPECT_EQ(second.runs(woken), 0) << "woken by a zero PRIMASK holds back";
    EXPECT_EQ(second.emulator().coreRegister(15), woken);
}

// IPSR is six bits that an exception return takes from the frame: a handler
// that writes another number into the xPSR it returns to runs the handler
// below it with that number (ICSR's VECTACTIVE reads it), and a snapshot
// taken there restores, since a run reached it.
TEST(FwemuExceptions, AnIpsrAReturnTookFromItsFrameIsKeptBySnapshots) {
    for (uint32_t ipsr : {60u, 2u, 7u}) {
        Asm p{PROG};
        p.poke(0xE000ED1C, 0xC0000000);  // SHPR2: SVCall below SysTick
        uint32_t start = 0;
        startTick(p, 200, start);
        p << svc(0) << B_SELF;
        Asm s{H_SVC};
        s << B_SELF;
        const uint32_t end = s.mark();
        s << B_SELF;
        const Asm t = tickHandler([&](Asm& h) {
            h << ldrSp(0, 28) << movs(1, 0x3F) << static_cast<uint16_t>(0x4388)  // bics r0, r1
              << adds(0, static_cast<int>(ipsr)) << static_cast<uint16_t>(0x9007);  // str r0, [sp, #28]
            h.lit(0, end) << static_cast<uint16_t>(0x9006);  // str r0, [sp, #24]
        });
        Bench first({&p, &s, &t});
        first.run(end);
        ASSERT_EQ(first.peripheral(ICSR) & 0x3F, ipsr);
        std::vector<uint8_t> state;
        first.emulator().saveState(state);
        Bench second({&p, &s, &t});
        std::string error;
        ASSERT_TRUE(second.emulator().loadState(state.data(), state.size(), error)) << "IPSR " << ipsr << ": " << error;
        EXPECT_EQ(second.peripheral(ICSR) & 0x3F, ipsr);
        EXPECT_EQ(second.emulator().coreRegister(15), end);
    }
}

// Faults taken as the chip takes them (faultsTakeHandler): HardFault's
// handler entered with the faulting instruction's address stacked; a branch
// to ARM state completes and the target faults, its address stacked with
// the Thumb bit clear; a fault in the HardFault handler locks the core up.
TEST(FwemuExceptions, FaultsTakenAsTheChipTakesThem) {
    {
        Asm p{PROG};
        p.lit(0, RAM_TABLE + 2);
        const uint32_t load = p.mark();
        p << ldr(1, 0, 0);  // unaligned
        Asm hard{H_HARDFAULT};
        hard << movFromLr(0);
        hard.save(0, 4);
        hard << ldrSp(0, 24);
        hard.save(0, 8);
        const uint32_t stay = hard.mark();
        hard << B_SELF;  // no return: the load would fault again
        Bench b({&p, &hard}, NO_PASS, false, true);
        b.run(stay);
        EXPECT_EQ(b.at(H_HARDFAULT), b.at(load) + 2 + 17);
        EXPECT_EQ(b.saved(8), load) << "the stacked PC";
        EXPECT_EQ(b.saved(4), EXC_RETURN_THREAD);
    }
    {
        Asm p{PROG};
        p.lit(0, PROG + 0x40);  // even: ARM state
        const uint32_t branch = p.mark();
        p << bx(0);
        Asm hard{H_HARDFAULT};
        hard << ldrSp(0, 24);
        hard.save(0, 0);
        hard << ldrSp(0, 28);
        hard.save(0, 4);
        const uint32_t end = hard.mark();
        hard << B_SELF;
        Bench b({&p, &hard}, NO_PASS, false, true);
        b.run(end);
        EXPECT_EQ(b.at(H_HARDFAULT), b.at(branch) + 2 + 17);
        EXPECT_EQ(b.saved(0), PROG + 0x40) << "the target stacked";
        EXPECT_EQ(b.saved(4) & (1u << 24), 0u) << "the stacked Thumb bit clear";
    }
    {
        Asm p{PROG};
        p << static_cast<uint16_t>(0xDE01);  // udf #1
        Asm hard{H_HARDFAULT};
        const uint32_t again = hard.mark();
        hard << static_cast<uint16_t>(0xDE02);
        Bench b({&p, &hard}, NO_PASS, false, true);
        char line[64];
        snprintf(line, sizeof line, "core locked up at PC 0x%08x", again);
        EXPECT_EQ(b.runToFault(), line);
        EXPECT_EQ(b.runs(H_HARDFAULT), 1);
    }
}

TEST(FwemuExceptions, EachCaseAsTheArchitectureHasIt) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

}  // namespace
