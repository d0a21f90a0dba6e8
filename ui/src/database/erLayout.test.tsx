import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";
import { ErDiagram } from "./ErDiagram";
import { buildErModel, layoutErDiagram, layoutSnapshotDiagram, zoomStep } from "./erLayout";
import type { SchemaSnapshot, SnapshotColumn, SnapshotForeignKey, SnapshotTable } from "./schemaSnapshot";
import { SnapshotDiagram } from "./SnapshotDiagram";

const col = (name: string): SnapshotColumn => ({ name, type: "integer", nullable: true, default: null, generation: "", generationExpression: null });
const fk = (name: string, columns: string[], targetTable: string, targetSchema = "public"): SnapshotForeignKey => ({
  name, columns, definition: null, targetSchema, targetTable, targetColumns: ["id"], onUpdate: "", onDelete: "",
});
const tbl = (name: string, columns: string[], over: Partial<SnapshotTable> = {}): SnapshotTable => ({
  name, columns: columns.map(col), primaryKey: [{ name: `${name}_pkey`, columns: ["id"], definition: null }], foreignKeys: [], indexes: null, ...over,
});
const snap = (tables: SnapshotTable[]): SchemaSnapshot => ({ version: 1, engine: "postgres", warnings: [], schemas: [{ name: "public", tables }] });

const customers = tbl("customers", ["id", "name"]);
const orders = tbl("orders", ["billed_to", "id", "parent", "shipped_to"], {
  foreignKeys: [fk("orders_billed", ["billed_to"], "customers"), fk("orders_parent", ["parent"], "orders"), fk("orders_shipped", ["shipped_to"], "customers"), fk("orders_far", ["id"], "x", "elsewhere")],
});

// The attributes of every element of one tag in rendered markup.
function elements(markup: string, tag: string): Record<string, string>[] {
  return [...markup.matchAll(new RegExp(`<${tag}\\b([^>]*)>`, "g"))].map((m) =>
    Object.fromEntries([...m[1].matchAll(/([\w:-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]])),
  );
}

describe("ER model and layout", () => {
  test("a node with nine key columns is 28 + 9 × 18 + 10 high and says +1 more key column (read back from the SVG)", () => {
    const keys = ["id", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"];
    const wide = tbl("wide", [...keys, "plain"], { primaryKey: [{ name: "wide_pkey", columns: keys, definition: null }] });
    const markup = renderToStaticMarkup(<ErDiagram snapshot={snap([wide])} />);
    const box = elements(markup, "rect").find((r) => r.class === "db-er-box")!;
    expect(Number(box.height)).toBe(28 + 9 * 18 + 10);
    expect(Number(box.width)).toBe(210);
    expect(markup).toContain("+1 more key column<");
    expect(markup).not.toContain("more key columns");
    expect(elements(markup, "text").filter((t) => t.class === "db-er-key")).toHaveLength(8);
    expect(markup).toContain('aria-label="Table public.wide, 10 columns"');
    expect(markup).toContain("Showing 1 of 1 table. Click");
  });

  test("node heights: no key columns still take one line; rows take their tallest node", () => {
    const model = buildErModel(snap([tbl("a", ["x"], { primaryKey: [] }), tbl("b", ["id"]), tbl("c", ["id"])]));
    const layout = layoutErDiagram(model);
    expect(layout.columns).toBe(2);
    expect(layout.nodes.map((n) => [n.x, n.y, n.h])).toEqual([[30, 30, 56], [304, 30, 56], [30, 142, 56]]);
    expect([layout.width, layout.height]).toEqual([60 + 2 * 210 + 64, 60 + 56 + 56 + 56]);
    expect(layoutErDiagram(buildErModel(snap([])))).toMatchObject({ width: 60, height: 60, columns: 1 });
  });

  test("two keys between the same tables are parallel lines 9 apart about the centre line; a self reference is a loop on the right", () => {
    const model = buildErModel(snap([customers, orders]));
    expect(model.unresolvedEdges).toBe(1);
    const layout = layoutErDiagram(model, { columns: 2 });
    const [billed, self, shipped] = layout.edges;
    expect([billed.name, self.name, shipped.name]).toEqual(["orders_billed", "orders_parent", "orders_shipped"]);
    // Perpendicular distance between the two lines, and their midpoint on the centre line.
    const dx = billed.x2 - billed.x1;
    const dy = billed.y2 - billed.y1;
    const len = Math.hypot(dx, dy);
    const dist = Math.abs((shipped.x1 - billed.x1) * dy - (shipped.y1 - billed.y1) * dx) / len;
    expect(dist).toBeCloseTo(9, 6);
    expect(shipped.x2 - shipped.x1).toBeCloseTo(dx, 6);
    const [from, to] = layout.nodes.slice().reverse();
    const centre = (n: typeof from) => [n.x + n.w / 2, n.y + n.h / 2];
    const [cx1, cy1] = centre(from);
    const [cx2, cy2] = centre(to);
    const mid = [(billed.x1 + shipped.x1) / 2, (billed.y1 + shipped.y1) / 2];
    expect(Math.abs((mid[0] - cx1) * (cy2 - cy1) - (mid[1] - cy1) * (cx2 - cx1))).toBeLessThan(1e-6);
    // The arrow's tip is the line's end; its base is 12 back.
    expect(billed.arrow[1]).toEqual([billed.x2, billed.y2]);
    expect(self).toMatchObject({ self: true, x1: from.x + 210, x2: from.x + 210 });
    expect(self.y1).toBeCloseTo(from.y + from.h * 0.32);
    expect(self.y2).toBeCloseTo(from.y + from.h * 0.68);
    const markup = renderToStaticMarkup(<ErDiagram snapshot={snap([customers, orders])} />);
    const paths = elements(markup, "path").map((p) => p.d);
    expect(paths.filter((d) => d.includes(" C "))).toHaveLength(1);
    expect(paths.filter((d) => d.includes(" L "))).toHaveLength(2);
    expect(markup).toContain("1 relationship(s) reference a table outside this snapshot.");
    expect(markup).toContain("public.orders (billed_to) → public.customers (id) · orders_billed");
  });

  test("151 matching tables show 150 with the cap notice; a key to the 151st is not currently shown", () => {
    const tables = Array.from({ length: 151 }, (_, i) => tbl(`t${String(i).padStart(3, "0")}`, ["id"]));
    tables[0] = tbl("t000", ["id", "ref"], { foreignKeys: [fk("to_last", ["ref"], "t150")] });
    const model = buildErModel(snap(tables));
    expect(model).toMatchObject({ totalTables: 151, matchedTables: 151, shownTables: 150, truncated: true, hiddenEdges: 1, edges: [] });
    const markup = renderToStaticMarkup(<ErDiagram snapshot={snap(tables)} />);
    expect(markup).toContain("Diagram capped at 150 of 151 matching tables for performance. Filter to narrow the view.");
    expect(markup).toContain("1 relationship(s) point to a table not currently shown.");
    expect(buildErModel(snap(tables), { filter: "  T15 " }).nodes.map((n) => n.table)).toEqual(["t150"]);
    expect(buildErModel(snap(tables), { maxTables: -1 }).nodes).toEqual([]);
  });

  test("zoom steps from the nearest step and stop at the ends", () => {
    let z = 1;
    const seen = [];
    for (let i = 0; i < 4; i++) seen.push((z = zoomStep(z, 1)));
    expect(seen).toEqual([1.25, 1.5, 1.5, 1.5]);
    expect(zoomStep(0.9, -1)).toBe(0.65);
    expect(zoomStep(0.5, -1)).toBe(0.5);
  });

  test("empty and unmatched diagrams, and unavailable keys, say so", () => {
    expect(renderToStaticMarkup(<ErDiagram snapshot={snap([])} />)).toContain("No tables to diagram. Load the schema overview first.");
    const noFk = renderToStaticMarkup(<ErDiagram snapshot={snap([tbl("a", ["id"], { foreignKeys: null })])} />);
    expect(noFk).toContain("Foreign-key metadata is unavailable for some tables; they appear without relationships.");
    expect(noFk).not.toContain("No foreign keys among the shown tables.");
    expect(renderToStaticMarkup(<ErDiagram snapshot={snap([tbl("a", ["id"])])} />)).toContain("No foreign keys among the shown tables.");
  });
});

describe("snapshot diagram", () => {
  test("three boxes a row, rows as tall as their longest box, edges anchored at the key columns", () => {
    const many = Array.from({ length: 14 }, (_, i) => `c${String(i).padStart(2, "0")}`);
    const tables = [customers, tbl("long", ["id", ...many]), orders, tbl("z", ["id"])];
    const layout = layoutSnapshotDiagram(snap(tables), "");
    expect(layout.boxes.map((b) => [b.table.name, b.x, b.y, b.h])).toEqual([
      ["customers", 36, 36, 96],
      ["long", 426, 36, 296],
      ["orders", 816, 36, 136],
      ["z", 36, 422, 76],
    ]);
    expect([layout.width, layout.height]).toEqual([72 + 3 * 390 - 90, 422 + 76 + 90]);
    const billed = layout.edges.find((e) => e.name === "orders_billed")!;
    // From orders' left border (it is right of customers) at its first column line.
    expect(billed.path).toBe("M 816 81 C 772 81, 380 81, 336 81");
    expect(layout.edges.find((e) => e.name === "orders_parent")!.path).toBe("M 1116 121 C 1164 76, 1164 146, 1116 101");
    expect(layout.matched).toBe(4);
  });

  test("more than 60 tables are capped and the full metadata still lists every table", () => {
    const tables = Array.from({ length: 61 }, (_, i) => tbl(`t${String(i).padStart(2, "0")}`, ["id"]));
    const markup = renderToStaticMarkup(<SnapshotDiagram snapshot={snap(tables)} />);
    expect(markup).toContain("60 of 61 matching tables shown.");
    expect(markup).toContain("Diagram limited to 60 tables.");
    expect(markup).toContain("Complete snapshot metadata (61 tables)");
    expect(markup).toContain("public.t60 (1 columns)");
    expect(markup).toContain("Indexes: unavailable");
  });
});
