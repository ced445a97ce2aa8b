import { relative } from 'node:path';
import type { Reporter, TestModule } from 'vitest/node';

type PlannedFiles = Parameters<NonNullable<Reporter['onTestRunStart']>>[0];

// A worker that never started leaves its files out of the run without a failed test; vitest's
// summary then counts only the files that ran. This names them last, where nobody can miss it.
export default class FilesNotRunReporter implements Reporter {
  private planned: string[] = [];

  onTestRunStart(files: PlannedFiles): void {
    this.planned = [...new Set(files.map((f) => f.moduleId))];
  }

  onTestRunEnd(testModules: ReadonlyArray<TestModule>): void {
    const ran = new Set(testModules.filter((m) => m.state() !== 'queued' && m.state() !== 'pending').map((m) => m.moduleId));
    const missing = this.planned.filter((id) => !ran.has(id));
    if (missing.length === 0) return;
    process.exitCode = 1;
    const names = missing.map((id) => `  ${relative(process.cwd(), id)}`).join('\n');
    console.error(`\n\x1b[1;31m${missing.length} of ${this.planned.length} test files did not run:\x1b[0m\n${names}\n`);
  }
}
