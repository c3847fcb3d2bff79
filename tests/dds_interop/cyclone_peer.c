/* A peer of another DDS implementation (Eclipse Cyclone DDS) for the interop tests: it writes
 * or reads one vornif type on a topic, with types written by hand (VornifInterop*.idl) and the
 * values both sides agree on, which the test states again on its own side.
 *
 *   cyclone_peer write DOMAIN TOPIC TYPE SECONDS
 *       writes the agreed sample every 50 ms until SIGTERM or SECONDS have passed; exit 0.
 *   cyclone_peer read DOMAIN TOPIC TYPE SECONDS
 *       takes samples until one arrives or SECONDS have passed; prints every member that
 *       differs from the agreed value; exit 0 when none differs, 1 when one does, 2 when no
 *       sample came.
 *
 * Exit 3: bad arguments or a DDS call that failed. Discovery and transports come from the
 * configuration that CYCLONEDDS_URI names. The writer is reliable, the reader best effort (it
 * takes the first sample that comes, without waiting for a reliable writer's first heartbeat);
 * both are volatile and keep Cyclone's default data representation, which for appendable types
 * is XCDR2 alone. */

#include "VornifInterop.h"
#include "VornifInteropEnum.h"

#include <dds/dds.h>

#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#define STREAMS 18

static volatile sig_atomic_t stop = 0;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

/* ---- the agreed values */

static void fill_start_guiding(generated_dds__vornif_StartGuidingArgs* s) {
    s->camera = generated_dds__vorntypes_WFS_GP2;
    s->force = true;
}

static const uint32_t block_values[5] = {7u, 0u, 4294967295u, 65536u, 123456789u};
static char block_name[] = "m4/tip-tilt switch";

static void fill_block(generated_dds__vornif_BlockArgs* s) {
    s->blockName = block_name;
    memcpy(s->values, block_values, sizeof block_values);
}

static void fill_stream(generated_dds__vornif_NetworkStreamStats* s, unsigned i) {
    s->data_transit = (i % 3u) != 0u;
    s->valid_packets = 1000003u * (i + 1u);
    s->invalid_packets = 17u + i;
    s->period = 0.125f * (float)(i + 1u) + 0.5f;
}

/* The eighteen streams in declaration order. */
static generated_dds__vornif_NetworkStreamStats* streams(generated_dds__vornif_VornNetworkPerformanceTel* s,
                                                         unsigned i) {
    generated_dds__vornif_NetworkStreamStats* all[STREAMS] = {
        &s->m4_input_stream,      &s->m4_output_stream,      &s->m5_input_stream,
        &s->m5_output_stream,     &s->ms_output_stream,      &s->pds_img_input_stream,
        &s->pds_wfs_input_stream, &s->gp1_img_input_stream,  &s->gp2_img_input_stream,
        &s->gp3_img_input_stream, &s->gp1_wfs_input_stream,  &s->gp2_wfs_input_stream,
        &s->gp3_wfs_input_stream, &s->pfs_input_stream,      &s->pfs_output_stream,
        &s->ins_aowfc_input_stream, &s->ins_aowfc_output_stream, &s->wx_sim_input_stream};
    return all[i];
}

static void fill_network(generated_dds__vornif_VornNetworkPerformanceTel* s) {
    s->quality = true;
    s->sim = false;
    for (unsigned i = 0; i < STREAMS; ++i) {
        fill_stream(streams(s, i), i);
    }
}

/* ---- member by member comparison: prints each difference, returns how many */

static int differ_u32(const char* member, uint32_t got, uint32_t want) {
    if (got == want) {
        return 0;
    }
    printf("%s: got %u, want %u\n", member, (unsigned)got, (unsigned)want);
    return 1;
}

static int differ_bool(const char* member, bool got, bool want) {
    return differ_u32(member, got ? 1u : 0u, want ? 1u : 0u);
}

static int differ_float(const char* member, float got, float want) {
    if (got == want) {
        return 0;
    }
    printf("%s: got %.9g, want %.9g\n", member, (double)got, (double)want);
    return 1;
}

static int check_start_guiding(const void* sample) {
    const generated_dds__vornif_StartGuidingArgs* got = sample;
    generated_dds__vornif_StartGuidingArgs want;
    fill_start_guiding(&want);
    return differ_u32("camera", (uint32_t)got->camera, (uint32_t)want.camera) +
           differ_bool("force", got->force, want.force);
}

static int check_block(const void* sample) {
    const generated_dds__vornif_BlockArgs* got = sample;
    int differences = 0;
    if (got->blockName == NULL || strcmp(got->blockName, block_name) != 0) {
        printf("blockName: got '%s', want '%s'\n", got->blockName ? got->blockName : "(null)", block_name);
        ++differences;
    }
    for (unsigned i = 0; i < 5; ++i) {
        char member[32];
        snprintf(member, sizeof member, "values[%u]", i);
        differences += differ_u32(member, got->values[i], block_values[i]);
    }
    return differences;
}

static int check_network(const void* sample) {
    generated_dds__vornif_VornNetworkPerformanceTel got = *(const generated_dds__vornif_VornNetworkPerformanceTel*)sample;
    generated_dds__vornif_VornNetworkPerformanceTel want;
    fill_network(&want);
    int differences = differ_bool("quality", got.quality, want.quality) + differ_bool("sim", got.sim, want.sim);
    for (unsigned i = 0; i < STREAMS; ++i) {
        const generated_dds__vornif_NetworkStreamStats* g = streams(&got, i);
        const generated_dds__vornif_NetworkStreamStats* w = streams(&want, i);
        char member[64];
        snprintf(member, sizeof member, "stream %u data_transit", i);
        differences += differ_bool(member, g->data_transit, w->data_transit);
        snprintf(member, sizeof member, "stream %u valid_packets", i);
        differences += differ_u32(member, g->valid_packets, w->valid_packets);
        snprintf(member, sizeof member, "stream %u invalid_packets", i);
        differences += differ_u32(member, g->invalid_packets, w->invalid_packets);
        snprintf(member, sizeof member, "stream %u period", i);
        differences += differ_float(member, g->period, w->period);
    }
    return differences;
}

/* ---- the types the peer knows */

struct peer_type {
    const char* name;
    const dds_topic_descriptor_t* descriptor;
    size_t size;
    void (*fill)(void*);
    int (*check)(const void*);
};

static void fill_start_guiding_any(void* s) { fill_start_guiding(s); }
static void fill_block_any(void* s) { fill_block(s); }
static void fill_network_any(void* s) { fill_network(s); }

static const struct peer_type types[] = {
    {"StartGuidingArgs", &generated_dds__vornif_StartGuidingArgs_desc, sizeof(generated_dds__vornif_StartGuidingArgs),
     fill_start_guiding_any, check_start_guiding},
    {"BlockArgs", &generated_dds__vornif_BlockArgs_desc, sizeof(generated_dds__vornif_BlockArgs), fill_block_any,
     check_block},
    {"VornNetworkPerformanceTel", &generated_dds__vornif_VornNetworkPerformanceTel_desc,
     sizeof(generated_dds__vornif_VornNetworkPerformanceTel), fill_network_any, check_network},
};

static int fail(const char* what, dds_return_t rc) {
    fprintf(stderr, "cyclone_peer: %s: %s\n", what, dds_strretcode(rc));
    return 3;
}

static int write_until_stopped(dds_entity_t participant, dds_entity_t topic, dds_qos_t* qos,
                               const struct peer_type* type, dds_time_t end) {
    const dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
    if (writer < 0) {
        return fail("dds_create_writer", writer);
    }
    void* sample = calloc(1, type->size);
    type->fill(sample);
    int status = 0;
    while (!stop && dds_time() < end) {
        const dds_return_t rc = dds_write(writer, sample);
        if (rc != DDS_RETCODE_OK) {
            status = fail("dds_write", rc);
            break;
        }
        dds_sleepfor(DDS_MSECS(50));
    }
    free(sample);
    return status;
}

static int read_one(dds_entity_t participant, dds_entity_t topic, dds_qos_t* qos, const struct peer_type* type,
                    dds_time_t end) {
    const dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
    if (reader < 0) {
        return fail("dds_create_reader", reader);
    }
    while (dds_time() < end) {
        void* samples[1] = {NULL};
        dds_sample_info_t info;
        const dds_return_t taken = dds_take(reader, samples, &info, 1, 1);
        if (taken < 0) {
            return fail("dds_take", taken);
        }
        if (taken == 1 && info.valid_data) {
            const int differences = type->check(samples[0]);
            dds_return_loan(reader, samples, taken);
            return differences == 0 ? 0 : 1;
        }
        if (taken > 0) {
            dds_return_loan(reader, samples, taken);
        }
        dds_sleepfor(DDS_MSECS(10));
    }
    printf("no sample within the time\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc != 6 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0)) {
        fprintf(stderr, "usage: cyclone_peer read|write DOMAIN TOPIC TYPE SECONDS\n");
        return 3;
    }
    /* Never outlives the test that started it. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, on_term);
    const bool writing = strcmp(argv[1], "write") == 0;
    const dds_domainid_t domain = (dds_domainid_t)strtoul(argv[2], NULL, 10);
    const struct peer_type* type = NULL;
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        if (strcmp(types[i].name, argv[4]) == 0) {
            type = &types[i];
        }
    }
    if (type == NULL) {
        fprintf(stderr, "cyclone_peer: unknown type %s\n", argv[4]);
        return 3;
    }
    const dds_time_t end = dds_time() + DDS_SECS(strtol(argv[5], NULL, 10));

    const dds_entity_t participant = dds_create_participant(domain, NULL, NULL);
    if (participant < 0) {
        return fail("dds_create_participant", participant);
    }
    int status = 3;
    const dds_entity_t topic = dds_create_topic(participant, type->descriptor, argv[3], NULL, NULL);
    if (topic < 0) {
        status = fail("dds_create_topic", topic);
    } else {
        dds_qos_t* qos = dds_create_qos();
        if (writing) {
            dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        } else {
            dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
        }
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
        status = writing ? write_until_stopped(participant, topic, qos, type, end)
                         : read_one(participant, topic, qos, type, end);
        dds_delete_qos(qos);
    }
    fflush(stdout);
    dds_delete(participant);
    return status;
}
